// Format conversion of parameter sets and packets between Annex-B and the
// length-prefixed layout, and the copies of SPS/PPS (and VPS, SEI) out of
// avcC/hvcC records, as the hardware decoder prepares its input. The first
// input byte picks the codec; the rest is the data.

#include <string>
#include <vector>

#include "fuzz/BitstreamSeeds.h"
#include "fuzz/FuzzSupport.h"
#include "player/codec/NALConvert.h"

extern "C" {
#include <libavutil/mem.h>
}

using namespace com::xq::zvm::utils;


namespace zvfuzz {

std::vector<std::string> seeds() {
    std::vector<std::string> out;
    for (bool hevc : {false, true}) {
        const EncodedClip clip = encodeClip(hevc);
        const char codec = hevc ? 1 : 0;
        out.push_back(std::string(1, codec) + clip.extradata);
        out.push_back(std::string(1, codec) + avccRecord(clip.extradata, !hevc));
        for (size_t i = 0; i < clip.packets.size() && i < 2; ++i) out.push_back(std::string(1, codec) + clip.packets[i]);
    }
    return out;
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool h264 = !(data[0] & 1);
    std::vector<uint8_t> bytes(data + 1, data + size);
    const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
    const int len = static_cast<int>(bytes.size());

    auto drop = [](uint8_t*& buf) {
        delete[] buf;
        buf = nullptr;
    };
    uint8_t* out = nullptr;
    int outLen = 0;
    convertAnnexbExtradataToAvcc(p, len, &out, &outLen, h264);
    drop(out);
    convertExtradataToAvcc(p, len, &out, &outLen, h264);
    drop(out);
    convertAnnexbPacketToAvcc(p, len, &out, &outLen);
    drop(out);
    int codeLen = 0;
    for (int from = 0, n = 0; from >= 0 && n < 64; ++n) from = findNextStartCodeInAnnexbStream(p, len, from, &codeLen);

    uint8_t *sps = nullptr, *pps = nullptr, *vps = nullptr, *sei = nullptr;
    int spsLen = 0, ppsLen = 0, vpsLen = 0, seiLen = 0;
    if (h264) {
        getH264SpsPps(p, len, &sps, &spsLen, &pps, &ppsLen);
    } else {
        getHevcSpsPps(p, len, &sps, &spsLen, &pps, &ppsLen, &vps, &vpsLen, &sei, &seiLen, true);
    }
    drop(sps);
    drop(pps);
    drop(vps);
    drop(sei);
    return 0;
}
