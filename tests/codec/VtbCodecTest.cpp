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

} // namespace
