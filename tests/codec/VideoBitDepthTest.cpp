/*
 * Checks that the bit depth of an H.264 or HEVC stream is found from its SPS, first by giving raw
 * bytes to spsBitDepth, then through getBitDepth and isHDR with a decoder and stream parameters.
 * The decoder lends its configuration to the probe, which answers 0 until key 42116 is set there.
 * A depth of 10 makes a stream HDR, and so does a PQ or HLG transfer value on an 8-bit one.
 */
#include "player/codec/VideoBitDepth.h"

#include <gtest/gtest.h>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/AVSource.h"
#include "tests/codec/BitstreamTestUtil.h"

using namespace com::xq::zvm;
using ZBuffer = com::xq::zvm::AVBuffer;
using com::xq::zvm::player::getBitDepth;
using com::xq::zvm::player::isHDR;
using com::xq::zvm::player::spsBitDepth;
using bstest::Bytes;

namespace {

// The decoder as the probe sees it: only its configuration (179).
class Decoder : public AVSource {
public:
    Decoder() : AVSource(2, 0, 0, nullptr), config(com::xq::yqbkit::RefPtr<AVConfig>::makeNew()) {}
    int getRefDyn(int key, com::xq::yqbkit::RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        if (valueKey(key) != 179) return -1;
        out.reset(com::xq::yqbkit::RefDyn<AVConfig>(config.get()));
        return 0;
    }
    // Public so that a test can change a key between two probes: getRefDyn hands out this same
    // object, not a copy.
    com::xq::yqbkit::RefPtr<AVConfig> config;
};

// codecId is 0 for H.264 and 1 for HEVC; 2 serves as a codec the probe does not handle. A transfer
// of 0 leaves HDR to be decided by the depth.
Strong<StreamParameter> parameter(const Bytes& extradata, int codecId, int transfer = 0) {
    Strong<StreamParameter> p(new VideoParameter());
    p->fill(extradata.data(), static_cast<int>(extradata.size()), 0);
    p->setIntValue(5, codecId);
    p->setIntValue(207, transfer);
    return p;
}

TEST(VideoBitDepth, HandBuiltParameterSets) {
    bstest::H264Sps high10;
    high10.profile = 110;
    // The SPS stores the depth minus 8, so 2 means 10 bits, and the 4 of the HEVC set below means
    // 12.
    high10.depthLuma = high10.depthChroma = 2;
    bstest::HevcSps main12;
    main12.depthLuma = main12.depthChroma = 4;
    const Bytes h264Sps = bstest::h264Sps(high10);
    const Bytes hevcSps = bstest::hevcSps(main12);
    const Bytes pps{0x68, 0xEB, 0xE3, 0xCB};
    struct Case {
        const char* name;
        Bytes data;
        int codec;
        int depth;
        bool annexB;
    };
    // An avcC record repeats the three bytes after the SPS header and gives each set a 16-bit
    // length. The high byte of the SPS length is a fixed 0 here, so the built SPS must stay below
    // 256 bytes.
    Bytes avcc{1, h264Sps[1], h264Sps[2], h264Sps[3], 0xFF, 0xE1, 0, static_cast<uint8_t>(h264Sps.size())};
    avcc.insert(avcc.end(), h264Sps.begin(), h264Sps.end());
    avcc.insert(avcc.end(), {1, 0, 4, 0x68, 0xEB, 0xE3, 0xCB});
    const Case cases[] = {
        {"H.264 Annex-B", bstest::annexB({{0x09, 0xF0}, h264Sps, pps}), 0, 10, true},
        {"H.264 avcC", avcc, 0, 10, false},
        {"H.264 length-prefixed units, scanned", bstest::lengthPrefixed({h264Sps, pps}), 0, 10, false},
        {"HEVC Annex-B", bstest::annexB({{0x40, 0x01, 0x0C}, hevcSps}, true), 1, 12, true},
        {"HEVC scanned", bstest::lengthPrefixed({hevcSps}), 1, 12, false},
        {"no SPS", bstest::annexB({pps}), 0, 0, true},
        {"another codec", bstest::annexB({h264Sps}), 2, 0, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected flag, so the comparison below fails unless
        // spsBitDepth really writes it.
        bool annexB = !c.annexB;
        EXPECT_EQ(spsBitDepth(c.data.data(), static_cast<int>(c.data.size()), c.codec, &annexB, nullptr), c.depth)
            << c.name;
        if (c.codec <= 1) {
            EXPECT_EQ(annexB, c.annexB) << c.name;
        }
    }
}

TEST(VideoBitDepth, DecoderProbeAndHdr) {
    Decoder decoder;
    const bstest::Stream high10 = bstest::readStream("bs-h264-high10.mp4", 1);
    const bstest::Stream hevc10 = bstest::readStream("bs-hevc-main10.mp4", 1);
    const bstest::Stream hevc8 = bstest::readStream("bs-hevc-main.mp4", 1);
    const bstest::Stream h264 = bstest::readStream("bs-h264-main.h264", 1);
    ASSERT_TRUE(high10.ok && hevc10.ok && hevc8.ok && h264.ok);

    // Off unless the configuration asks for it.
    Strong<StreamParameter> p = parameter(high10.extradata, 0);
    EXPECT_EQ(getBitDepth(&decoder, p.get()), 0);
    EXPECT_FALSE(isHDR(&decoder, p.get()));

    // The same decoder and parameter gave 0 a moment ago, so the configuration has to be read
    // again and the first answer must not be kept.
    decoder.config->setIntValue(42116, 1);
    EXPECT_EQ(getBitDepth(&decoder, p.get()), 10);
    EXPECT_TRUE(isHDR(&decoder, p.get()));
    EXPECT_EQ(getBitDepth(&decoder, parameter(hevc10.extradata, 1).get()), 10);
    EXPECT_EQ(getBitDepth(&decoder, parameter(hevc8.extradata, 1).get()), 8);
    EXPECT_EQ(getBitDepth(&decoder, parameter(h264.extradata, 0).get()), 8);
    EXPECT_FALSE(isHDR(&decoder, parameter(hevc8.extradata, 1).get()));
    // The transfer characteristic: PQ (16) and HLG (18).
    EXPECT_TRUE(isHDR(&decoder, parameter(hevc8.extradata, 1, 16).get()));
    EXPECT_TRUE(isHDR(&decoder, parameter(hevc8.extradata, 1, 18).get()));
    EXPECT_FALSE(isHDR(&decoder, parameter(hevc8.extradata, 1, 1).get()));
    // Other codecs, no data, nothing parsable.
    EXPECT_EQ(getBitDepth(&decoder, parameter(high10.extradata, 2).get()), 0);
    EXPECT_EQ(getBitDepth(&decoder, parameter({}, 0).get()), 0);
    EXPECT_EQ(getBitDepth(&decoder, parameter({0, 0, 0, 1, 0x67}, 0).get()), 0);
    EXPECT_EQ(getBitDepth(&decoder, nullptr), 0);
}

} // namespace
