#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dovi_meta.h>
}

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/Light.h"
#include "platform/corevideo/PixelBuffer.h"
#include "platform/videotoolbox/DecompressionSession.h"
#include "player/codec/AVVCodecerEx.h"
#include "player/codec/VtbCodec.h"
#include "player/codec/VtbCodecParameter.h"
#include "player/codec/VtbFrameBuffer.h"
#include "tests/codec/CodecTestUtil.h"
#include "tests/codec/HwCodecTestUtil.h"

namespace {

using com::xq::zvm::AVBuffer;
using com::xq::zvm::AVIntPair;
using com::xq::zvm::Light;
using com::xq::zvm::StreamParameter;
using com::xq::zvm::Strong;
using com::xq::zvm::player::AVVCodecerEx;
using com::xq::zvm::player::VtbCodec;
using com::xq::zvm::player::VtbFrameBuffer;
using zvtest::FrameParent;
using zvtest::LogCapture;
using zvtest::PacketBuffer;
using zvtest::PacketFile;
using zvtest::PacketList;
using zvtest::SeenFrame;
namespace cv = zvplatform::corevideo;
namespace vt = zvplatform::videotoolbox;

constexpr int kH264 = 0;
constexpr int kHevc = 1;
constexpr int kVp9 = 12;
constexpr int kPixelYuv420p = 0;
constexpr int kPixelYuv420p10 = 19;
constexpr int kPixelYuvj420p = 22;
constexpr int kSoftware = 104;
constexpr int kPacketFailed = 6;
constexpr int kAgain = 4;

// The codecer with its insides in reach.
class TestVtb : public VtbCodec {
public:
    using VtbCodec::VtbCodec;
    using VtbCodec::calcStackSize;
    using VtbCodec::mFormatDescription;
    using VtbCodec::mFrameStack;
    using VtbCodec::mMaxRefFrames;
    using VtbCodec::mOutputFormat;
    using VtbCodec::mOutputQueue;
    using VtbCodec::mParameter;
    using VtbCodec::mRefPackets;
    using VtbCodec::mSessionState;
    using VtbCodec::writeFrame;

    bool hasAtom(const char* name) const {
        const auto& atoms = vt::CMFormatDescriptionGetExtensions(mFormatDescription).sampleDescriptionAtoms;
        return atoms.count(name) != 0;
    }
    std::vector<uint8_t> atom(const char* name) const {
        const auto& atoms = vt::CMFormatDescriptionGetExtensions(mFormatDescription).sampleDescriptionAtoms;
        const auto it = atoms.find(name);
        return it == atoms.end() ? std::vector<uint8_t>() : it->second;
    }
};

class VtbCodecTest : public ::testing::Test {
protected:
    void SetUp() override {
        vt::detail::clearFailures();
        livePictures = cv::detail::livePixelBufferCount();
        codec->addSource(&parent);
    }

    void TearDown() override {
        vt::detail::clearFailures();
        if (!codec) return;
        codec->stop();
        codec->close();
        parent.releaseHeld();
        codec.reset();
        EXPECT_EQ(vt::detail::liveSessionCount(), 0);
        EXPECT_EQ(cv::detail::livePixelBufferCount(), livePictures) << "a pixel buffer was not released";
    }

    void load(const std::string& name, int playerCodecId, int pixelFormat = kPixelYuv420p) {
        file = std::make_unique<PacketFile>(zvtest::mediaPath(name), AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(file->ok()) << name;
        parent.parameter = file->parameter(playerCodecId, pixelFormat);
        packets = file->readAll(true);
        ASSERT_FALSE(packets.empty());
    }

    void openAndStart() {
        ASSERT_EQ(codec->open(), 0);
        ASSERT_EQ(codec->start(), 0);
    }

    // Writes the packets, then the end of input, then reads what is left
    // and hands it to the parent as the decoder module would. The write
    // results in order.
    std::vector<int> decodeAll(const PacketList& list, bool end = true) {
        std::vector<int> results;
        for (const auto& p : list) results.push_back(codec->write(p.get()));
        if (!end) return results;
        EXPECT_EQ(codec->write(nullptr), 0);
        pushed = parent.seen().size();
        for (;;) {
            AVBuffer* out = nullptr;
            const int r = codec->read(out, 1);
            if (r != 0) {
                EXPECT_EQ(r, kAgain);
                break;
            }
            parent.write(out);
        }
        return results;
    }

    FrameParent parent;
    Light<TestVtb> codec{new TestVtb(0)};
    std::unique_ptr<PacketFile> file;
    PacketList packets;
    size_t pushed = 0;
    int livePictures = 0;
};

// ------------------------------------------------------------ pictures

struct PictureCase {
    const char* name;
    const char* media;
    const char* reference;
    int playerCodecId;
    int pixelFormat;
    int hdrOption; // option 498
    cv::PixelFormat format;
    int code; // frame key 34
};

class VtbCodecPictures : public VtbCodecTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(VtbCodecPictures, EqualTheFfmpegCommandsDecodeInOutputOrder) {
    const PictureCase& c = GetParam();
    ZV_REQUIRE_MEDIA(c.media);
    ZV_REQUIRE_MEDIA(c.reference);
    load(c.media, c.playerCodecId, c.pixelFormat);
    parent.setInt(498, c.hdrOption);
    openAndStart();
    EXPECT_EQ(codec->getIntValue(234, -1), 1);
    EXPECT_EQ(codec->getIntValue(34, -1), c.code);

    const std::vector<int> results = decodeAll(packets);
    for (int r : results) EXPECT_EQ(r, 0);

    const std::vector<std::string> expected = zvtest::readFramemd5(zvtest::mediaPath(c.reference));
    const std::vector<SeenFrame> frames = parent.seen();
    ASSERT_EQ(frames.size(), expected.size());
    ASSERT_GT(pushed, 0u) << "no frame was pushed from the session's thread";
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(frames[i].picture);
        EXPECT_EQ(frames[i].md5, expected[i]);
        EXPECT_EQ(frames[i].bufferFormat, c.format);
        EXPECT_EQ(frames[i].pixelFormat, c.code);
        EXPECT_EQ(frames[i].tag, VtbFrameBuffer::kPictureTag);
        EXPECT_EQ(frames[i].formatChange, i == 0 ? 3 : 0);
        if (i > 0) {
            EXPECT_GT(frames[i].pts, frames[i - 1].pts);
        }
        // Pushed frames come from the callback thread, never the decode thread.
        if (i < pushed) {
            EXPECT_NE(frames[i].thread, std::this_thread::get_id());
        }
    }
    EXPECT_EQ(codec->getIntValue(15, -1), frames.back().width);
    EXPECT_EQ(codec->getIntValue(16, -1), frames.back().height);
    EXPECT_EQ(codec->getIntValue(70, -1), frames.back().width);
    EXPECT_EQ(codec->getIntValue(73, -1), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Media, VtbCodecPictures,
    ::testing::Values(
        PictureCase{"H264BFrames", "codec-h264-bframes.mp4", "hw-h264-bframes.nv12.framemd5", kH264, kPixelYuv420p, 0,
                    cv::kPixelFormat420v, 17},
        PictureCase{"H264AnnexBInTs", "hw-h264.ts", "hw-h264.nv12.framemd5", kH264, kPixelYuv420p, 0,
                    cv::kPixelFormat420v, 17},
        PictureCase{"Hevc", "codec-hevc.mp4", "hw-hevc.nv12.framemd5", kHevc, kPixelYuv420p, 0, cv::kPixelFormat420v,
                    17},
        PictureCase{"HevcMain10", "bs-hevc-main10.mp4", "hw-hevc-main10.p010.framemd5", kHevc, kPixelYuv420p10, 1,
                    cv::kPixelFormatx420, 24}),
    [](const ::testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------- opening

TEST_F(VtbCodecTest, OpenRefusesWhatItCannotDecode) {
    struct Case {
        const char* name;
        const char* media;
        int playerCodecId;
        int allowManyRefs; // option 1013
        bool dropExtradata;
        bool randomExtradata;
        int result;
        const char* line;
    };
    const Case cases[] = {
        {"no extradata", "codec-h264-bframes.mp4", kH264, 0, true, false, -1, nullptr},
        {"random extradata", "codec-h264-bframes.mp4", kH264, 0, false, true, -1, "invalid avcC parameter"},
        {"another codec", "codec-h264-bframes.mp4", kVp9, 0, false, false, -1, "unsupported codec type"},
        {"one frame per 20 s", "hw-slow.mp4", kH264, 0, false, false, kSoftware,
         "framerate too low,fallback to software decode"},
        {"11 reference frames", "hw-h264-refs11.mp4", kH264, 0, false, false, -1, "invalid avcC parameter"},
        {"11 reference frames allowed", "hw-h264-refs11.mp4", kH264, 1, false, false, 0, "vtb mMaxRefFrames is 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZV_REQUIRE_MEDIA(c.media);
        FrameParent local;
        Light<TestVtb> vtb(new TestVtb(0));
        vtb->addSource(&local);
        PacketFile media(zvtest::mediaPath(c.media), AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(media.ok());
        local.parameter = media.parameter(c.playerCodecId);
        if (c.dropExtradata) {
            delete[] local.parameter->getMutData();
            local.parameter->setRefData(nullptr, 0);
        }
        if (c.randomExtradata) {
            std::vector<unsigned char> noise(64);
            std::mt19937 random(7);
            for (auto& b : noise) b = static_cast<unsigned char>(random());
            local.parameter->fill(noise.data(), static_cast<int>(noise.size()), 0);
        }
        local.setInt(1013, c.allowManyRefs);
        LogCapture log(LogCapture::kOutputOn);
        EXPECT_EQ(vtb->open(), c.result);
        const std::vector<std::string> lines = log.take();
        if (c.line) {
            EXPECT_TRUE(zvtest::hasLine(lines, c.line)) << c.line;
        }
        if (c.result != 0) {
            EXPECT_TRUE(zvtest::hasLine(lines, "open session fail!"));
            ASSERT_FALSE(local.intWrites(945).empty());
            EXPECT_EQ(local.intWrites(945).back(), 1007);
        } else {
            EXPECT_EQ(vtb->mMaxRefFrames.load(), 10);
            EXPECT_EQ(vtb->mOutputQueue.freezeSize(), 10);
        }
        vtb->close();
    }
    EXPECT_EQ(vt::detail::liveSessionCount(), 0);
}

TEST_F(VtbCodecTest, StackSizeFollowsTheReferenceFrames) {
    struct Case {
        int ref;
        int reduce; // configuration 42003
        int geometry; // options 21 and 22
        int threshold; // option 380
        int stack;
    };
    const Case cases[] = {
        {1, 0, 0, 0, 4}, {3, 0, 0, 0, 6}, {5, 0, 0, 0, 10}, {8, 0, 0, 0, 12}, {20, 0, 0, 0, 12},
        {5, 4, 0, 0, 7}, {6, 2, 0, 0, 10}, {5, 4, 640, 1280, 10}, {5, 4, 1920, 1280, 7}, {0, 0, 0, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref * 100 + c.reduce);
        FrameParent local;
        local.config->setIntValue(42003, c.reduce);
        local.setInt(21, c.geometry);
        local.setInt(22, c.geometry / 2);
        local.setInt(380, c.threshold);
        Light<TestVtb> vtb(new TestVtb(0));
        vtb->addSource(&local);
        ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
        PacketFile media(zvtest::mediaPath("codec-h264-bframes.mp4"), AVMEDIA_TYPE_VIDEO);
        local.parameter = media.parameter(kH264);
        ASSERT_EQ(vtb->open(), 0); // takes the configuration
        EXPECT_EQ(vtb->calcStackSize(c.ref), c.stack);
        vtb->close();
    }
}

TEST_F(VtbCodecTest, OpenSizesTheQueueAndThePoolFromTheStream) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    openAndStart();
    const int ref = codec->mMaxRefFrames.load();
    EXPECT_GT(ref, 0);
    const int stack = codec->calcStackSize(ref);
    EXPECT_EQ(codec->mOutputQueue.freezeSize(), ref);
    EXPECT_EQ(codec->getIntValue(156, -1), stack);
    EXPECT_EQ(codec->getIntValue(174, -1), stack);
    EXPECT_EQ(codec->getIntValue(155, -1), 0);
    EXPECT_EQ(codec->getIntValue(441, -1), 1);
    EXPECT_EQ(codec->getIntValue(1039, -1), 0);
    EXPECT_EQ(codec->getIntValue(1040, -1), 0);
}

TEST_F(VtbCodecTest, SessionCreationIsTriedFourTimes100MsApart) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    using Clock = std::chrono::steady_clock;

    vt::detail::failNextSessionCreations(3, vt::kVTCouldNotCreateInstanceErr);
    int calls = vt::detail::sessionCreateCalls();
    auto begin = Clock::now();
    ASSERT_EQ(codec->open(), 0);
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(295));
    EXPECT_EQ(vt::detail::sessionCreateCalls() - calls, 4);
    codec->close();

    vt::detail::failNextSessionCreations(4, vt::kVTCouldNotCreateInstanceErr);
    calls = vt::detail::sessionCreateCalls();
    begin = Clock::now();
    EXPECT_EQ(codec->open(), vt::kVTCouldNotCreateInstanceErr);
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(295));
    EXPECT_EQ(vt::detail::sessionCreateCalls() - calls, 4);
    EXPECT_EQ(parent.intWrites(945).back(), 1007);
}

struct FormatCase {
    const char* name;
    const char* media;
    int playerCodecId;
    int pixelFormat;
    std::vector<std::pair<int, int>> options;
    std::vector<std::pair<int, int>> config;
    int primaries;  // stream parameter key 206, -1 to leave
    int doviProfile; // 0: no record
    cv::PixelFormat format;
    int code;
    const char* atom; // a Dolby Vision atom expected, or null
    const char* line;
};

class VtbCodecFormats : public VtbCodecTest, public ::testing::WithParamInterface<FormatCase> {};

// The output format rules, each shown on the frames that come out.
TEST_P(VtbCodecFormats, TheRulesPickTheOutputFormat) {
    const FormatCase& c = GetParam();
    ZV_REQUIRE_MEDIA(c.media);
    load(c.media, c.playerCodecId, c.pixelFormat);
    for (const auto& o : c.options) parent.setInt(o.first, o.second);
    for (const auto& o : c.config) parent.config->setIntValue(o.first, o.second);
    if (c.primaries >= 0) parent.parameter->setIntValue(206, c.primaries);
    AVDOVIDecoderConfigurationRecord dovi{};
    if (c.doviProfile) {
        dovi.dv_version_major = 1;
        dovi.dv_version_minor = 0;
        dovi.dv_profile = static_cast<uint8_t>(c.doviProfile);
        dovi.dv_level = 6;
        dovi.rpu_present_flag = 1;
        dovi.bl_present_flag = 1;
        dovi.dv_bl_signal_compatibility_id = c.doviProfile == 5 ? 0 : 1;
        parent.parameter->setPtrValue(799, reinterpret_cast<long>(&dovi));
    }
    LogCapture log(LogCapture::kOutputOn);
    openAndStart();
    if (c.line) {
        EXPECT_TRUE(zvtest::hasLine(log.take(), c.line)) << c.line;
    }
    EXPECT_EQ(codec->mOutputFormat, c.format);
    EXPECT_EQ(codec->getIntValue(34, -1), c.code);
    for (const char* name : {"dvcC", "dvvC"}) {
        const bool expected = c.atom && std::strcmp(c.atom, name) == 0;
        EXPECT_EQ(codec->hasAtom(name), expected) << name;
    }
    if (c.atom) {
        const std::vector<uint8_t> atom = codec->atom(c.atom);
        ASSERT_EQ(atom.size(), 24u);
        const unsigned bits = (static_cast<unsigned>(c.doviProfile) << 9) | (6u << 3) | (1u << 2) | 1u;
        EXPECT_EQ(atom[0], 1);
        EXPECT_EQ(atom[1], 0);
        EXPECT_EQ(atom[2], bits >> 8);
        EXPECT_EQ(atom[3], bits & 0xff);
        EXPECT_EQ(atom[4], (c.doviProfile == 5 ? 0 : 1) << 4);
        for (size_t i = 5; i < atom.size(); ++i) EXPECT_EQ(atom[i], 0) << i;
    }
    PacketList few;
    for (size_t i = 0; i < 4 && i < packets.size(); ++i) few.push_back(std::move(packets[i]));
    decodeAll(few);
    const std::vector<SeenFrame> frames = parent.seen();
    ASSERT_FALSE(frames.empty());
    for (const SeenFrame& f : frames) {
        EXPECT_EQ(f.bufferFormat, c.format);
        EXPECT_EQ(f.pixelFormat, c.code);
    }
}

const int kP3 = AVCOL_PRI_SMPTE432;

INSTANTIATE_TEST_SUITE_P(
    Rules, VtbCodecFormats,
    ::testing::Values(
        FormatCase{"Default", "codec-h264-bframes.mp4", kH264, kPixelYuv420p, {}, {}, -1, 0, cv::kPixelFormat420v, 17,
                   nullptr, nullptr},
        FormatCase{"Bgra", "codec-h264-bframes.mp4", kH264, kPixelYuv420p, {{598, 1}}, {}, -1, 0,
                   cv::kPixelFormatBGRA, 8, nullptr, nullptr},
        FormatCase{"FullRange", "codec-h264-bframes.mp4", kH264, kPixelYuvj420p, {}, {{42100, 1}}, -1, 0,
                   cv::kPixelFormat420f, 17, nullptr, nullptr},
        FormatCase{"DisplayP3", "codec-h264-bframes.mp4", kH264, kPixelYuv420p, {{925, 1}}, {}, kP3, 0,
                   cv::kPixelFormatBGRA, 8, nullptr, "Display P3"},
        FormatCase{"DisplayP3Nv12", "codec-h264-bframes.mp4", kH264, kPixelYuv420p, {{925, 1}}, {{42052, 1}}, kP3, 0,
                   cv::kPixelFormat420f, 17, nullptr, "Display P3 Use NV12"},
        FormatCase{"TenBitDolbyVision8", "bs-hevc-main10.mp4", kHevc, kPixelYuv420p10, {{498, 1}}, {}, -1, 8,
                   cv::kPixelFormatx420, 24, "dvvC", "DOVI,version:1.0,profile:8"},
        FormatCase{"TenBitDolbyVision5", "bs-hevc-main10.mp4", kHevc, kPixelYuv420p10, {{498, 1}}, {}, -1, 5,
                   cv::kPixelFormatxf20, 24, "dvcC", "DOVI,version:1.0,profile:5"},
        FormatCase{"TenBitWithoutHdrOption", "bs-hevc-main10.mp4", kHevc, kPixelYuv420p10, {}, {}, -1, 0,
                   cv::kPixelFormat420v, 17, nullptr, nullptr},
        FormatCase{"BgraOverridesTenBit", "bs-hevc-main10.mp4", kHevc, kPixelYuv420p10, {{498, 1}, {598, 1}}, {}, -1,
                   0, cv::kPixelFormatBGRA, 8, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST_F(VtbCodecTest, ColourOfTheDescriptionReachesThePicturesAndTheCodecer) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    parent.parameter->setIntValue(205, AVCOL_SPC_SMPTE170M);
    openAndStart();
    EXPECT_EQ(codec->getIntValue(382, -1), 0);
    PacketList few;
    for (size_t i = 0; i < 3; ++i) few.push_back(std::move(packets[i]));
    decodeAll(few);
    const std::vector<SeenFrame> frames = parent.seen();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].matrix, cv::kImageBufferYCbCrMatrix_ITU_R_601_4);
    EXPECT_EQ(codec->getIntValue(205, -1), AVCOL_SPC_BT470BG);
}

TEST_F(VtbCodecTest, PerceptualQuantizerMarksTheStreamHdr) {
    ZV_REQUIRE_MEDIA("bs-hevc-main10.mp4");
    load("bs-hevc-main10.mp4", kHevc, kPixelYuv420p10);
    parent.parameter->setIntValue(205, AVCOL_SPC_BT2020_NCL);
    parent.parameter->setIntValue(206, AVCOL_PRI_BT2020);
    parent.parameter->setIntValue(207, AVCOL_TRC_SMPTE2084);
    parent.setInt(498, 1);
    openAndStart();
    EXPECT_EQ(codec->getIntValue(382, -1), 1);
    const auto& extensions = vt::CMFormatDescriptionGetExtensions(codec->mFormatDescription);
    EXPECT_EQ(extensions.yCbCrMatrix, cv::kImageBufferYCbCrMatrix_ITU_R_2020);
    EXPECT_EQ(extensions.colorPrimaries, cv::kImageBufferColorPrimaries_ITU_R_2020);
    EXPECT_EQ(extensions.transferFunction, cv::kImageBufferTransferFunction_SMPTE_ST_2084_PQ);
    EXPECT_EQ(extensions.chromaLocationTopField, vt::kCMFormatDescriptionChromaLocation_Left);
    EXPECT_EQ(extensions.fullRangeVideo, 0);
}

// H.264 Annex-B extra data with a third unit (SEI after SPS and PPS) still
// becomes an avcC record, and the stream decodes.
TEST_F(VtbCodecTest, AnnexBExtradataWithMoreUnitsStaysH264) {
    ZV_REQUIRE_MEDIA("hw-h264.ts");
    ZV_REQUIRE_MEDIA("hw-h264.nv12.framemd5");
    load("hw-h264.ts", kH264);
    std::vector<unsigned char> extra(parent.parameter->getData(), parent.parameter->getData() + parent.parameter->getSize());
    const unsigned char sei[] = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x00, 0x80};
    extra.insert(extra.end(), sei, sei + sizeof(sei));
    parent.parameter->fill(extra.data(), static_cast<int>(extra.size()), 0);
    openAndStart();
    EXPECT_TRUE(codec->hasAtom("avcC"));
    EXPECT_FALSE(codec->hasAtom("hvcC"));
    decodeAll(packets);
    const std::vector<std::string> expected = zvtest::readFramemd5(zvtest::mediaPath("hw-h264.nv12.framemd5"));
    const std::vector<SeenFrame> frames = parent.seen();
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].md5, expected[i]) << i;
}

} // namespace
