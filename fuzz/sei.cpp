// SEI messages found in a compressed video packet, as the video decoder
// looks for them before decoding: H.264, the HEVC family or VVC, Annex-B or
// length-prefixed. The first input byte picks the codec family and layout,
// the rest is the packet.

#include <list>
#include <string>
#include <vector>

#include "core/zvm/AVBuffer.h"
#include "fuzz/BitstreamSeeds.h"
#include "fuzz/FuzzSupport.h"
#include "player/codec/AVSEIParser.h"
#include "player/codec/NALConvert.h"

using ZBuffer = com::xq::zvm::AVBuffer;
namespace utils = com::xq::zvm::utils;
namespace player = com::xq::zvm::player;

namespace {

enum : uint8_t { kHevc = 1, kVvc = 2, kCollectAll = 4, kAnnexB = 8 };

std::string lengthPrefixed(const std::string& annexB) {
    uint8_t* out = nullptr;
    int outLen = 0;
    std::string result;
    if (utils::convertAnnexbPacketToAvcc(reinterpret_cast<const uint8_t*>(annexB.data()),
                                         static_cast<int>(annexB.size()), &out, &outLen) == 0 && out) {
        result.assign(reinterpret_cast<char*>(out), static_cast<size_t>(outLen));
    }
    delete[] out;
    return result;
}

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    std::vector<std::string> out;
    for (bool hevc : {false, true}) {
        const EncodedClip clip = encodeClip(hevc);
        const uint8_t family = hevc ? kHevc : 0;
        for (size_t i = 0; i < clip.packets.size() && i < 3; ++i) {
            out.push_back(std::string(1, static_cast<char>(family | kAnnexB | kCollectAll)) + clip.packets[i]);
            out.push_back(std::string(1, static_cast<char>(family | kCollectAll)) + lengthPrefixed(clip.packets[i]));
        }
    }
    // Hand-made H.264 SEI units: user data (5) with "ALGO" and escapes, types 100 and 101.
    const std::string algo = std::string("\x00\x00\x00\x1a\x06\x05\x16", 7) + "ALGO" +
                             std::string("\x00\x00\x03\x01\x00\x00\x03\x02", 8) + std::string(10, 'u') + "\x80";
    out.push_back(std::string(1, '\x04') + algo);
    out.push_back(std::string(1, '\x04') + std::string("\x00\x00\x00\x05\x06\x64\x02" "ab" "\x00\x00\x00\x05\x06\x65\x02" "cd", 18));
    out.push_back(std::string(1, '\x00') + std::string("\x00\x00\x00\x07\x06\xff\xff\xff\xff\xff\xff", 11));
    return out;
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t options = data[0];
    std::vector<uint8_t> packet(data + 1, data + size);
    std::list<ZBuffer*>* found = nullptr;
    player::AVSEIParser::parse(packet.empty() ? nullptr : packet.data(), packet.size(), 1234, options & kHevc,
                               options & kVvc, options & kCollectAll, options & kAnnexB, &found);
    if (found) {
        for (ZBuffer* b : *found) b->giveBack();
        delete found;
    }
    return 0;
}
