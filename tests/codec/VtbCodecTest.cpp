/*
 * Runs VtbCodec on real clips and on forced failures, with a FrameParent that supplies its
 * parameters, options and configuration and receives its frames. A test typically loads a clip,
 * opens and starts the codec, writes the packets and then a null packet for the end of input.
 * Frames arrive in two ways: pushed from the session's callback thread while packets are written,
 * and pulled with read(out, 1) after the end. Hooks in vt::detail count session creations and
 * inject errors; they belong to no single codec, so the fixture clears the failures around each
 * test. Parent keys 945 and 946 show the reported error.
 */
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
#include "platform/corevideo/PixelBufferTesting.h"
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

// The codec and pixel format numbers are the player's own and must not be mixed with FFmpeg's
// enums: AV_PIX_FMT_YUVJ420P, for one, is 12 there and 22 here.
constexpr int kH264 = 0;
constexpr int kHevc = 1;
constexpr int kVp9 = 12;
constexpr int kPixelYuv420p = 0;
constexpr int kPixelYuv420p10 = 19;
constexpr int kPixelYuvj420p = 22;
// The result when the codec gives up on a stream: from open for a frame rate that is too low, from
// write after a latched callback error or the sixth malfunction in a row.
constexpr int kSoftware = 104;
// The packet is lost but the codec stays usable: the next write reopens the session and decodes.
constexpr int kPacketFailed = 6;
// What read(out, 1) returns when it gives no frame, both before the end of input, even if frames
// are waiting, and after the last frame.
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

    // Reads the format description, so the tests call it after open has succeeded.
    bool hasAtom(const char* name) const {
        const auto& atoms = vt::CMFormatDescriptionGetExtensions(mFormatDescription).sampleDescriptionAtoms;
        return atoms.count(name) != 0;
    }
    // Returns a copy, which is empty when the atom is missing, so a caller has to check the size
    // before it indexes the bytes.
    std::vector<uint8_t> atom(const char* name) const {
        const auto& atoms = vt::CMFormatDescriptionGetExtensions(mFormatDescription).sampleDescriptionAtoms;
        const auto it = atoms.find(name);
        return it == atoms.end() ? std::vector<uint8_t>() : it->second;
    }
};

class VtbCodecTest : public ::testing::Test {
protected:
    // The count of live pixel buffers is a baseline, so that pictures which existed before are not
    // blamed on this test. The parent is added before any open, because open gets the stream
    // parameter and the options through it.
    void SetUp() override {
        vt::detail::clearFailures();
        livePictures = cv::detail::livePixelBufferCount();
        codec->addSource(&parent);
    }

    // This also runs for tests that never opened this codec or whose last open failed, so stop and
    // close must cope with that. The pictures held by the parent and the codec itself have to be
    // let go before the counts are compared, or they would show up as not released.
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

    // Returns void because googletest allows its ASSERT_ macros only in such functions. The codec
    // id need not fit the clip; it is what the codec will be told the stream is.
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
        // Taken after the end of input and before the first pull. Pushed and pulled frames are
        // collected in one list, so frame i was pushed if i < pushed, and a test can check the
        // order across both parts.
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

    // Declared before codec, which is tied to it by addSource: members are destroyed in reverse
    // order, so the codec goes first.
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
    // A framemd5 list in output order. Its hashes cover the bytes of one pixel layout, so it must
    // have been made for the layout the codec is expected to output.
    const char* reference;
    int playerCodecId;
    int pixelFormat;
    int hdrOption; // option 498
    // The pixel buffer's own format; code is the player's number for it. The mapping is not one to
    // one: 420v and 420f both go with 17, x420 and xf20 both with 24, and BGRA with 8.
    cv::PixelFormat format;
    int code; // frame key 34
};

// Joins the fixture with a parameter, so SetUp and TearDown, with their release checks, run once
// per clip.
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
    // Without this the thread check in the loop could pass with no pushed frame to look at.
    ASSERT_GT(pushed, 0u) << "no frame was pushed from the session's thread";
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(frames[i].picture);
        EXPECT_EQ(frames[i].md5, expected[i]);
        EXPECT_EQ(frames[i].bufferFormat, c.format);
        EXPECT_EQ(frames[i].pixelFormat, c.code);
        EXPECT_EQ(frames[i].tag, VtbFrameBuffer::kPictureTag);
        // The first frame announces the format with the value 3 and the later ones carry 0. A size
        // change in mid-stream brings the 3 back, as the test with the joined clips shows.
        EXPECT_EQ(frames[i].formatChange, i == 0 ? 3 : 0);
        // Packets are written in decode order, where B-frames come after pictures that are shown
        // later. Strictly rising times therefore prove that the frames were put back into output
        // order.
        if (i > 0) {
            EXPECT_GT(frames[i].pts, frames[i - 1].pts);
        }
        // Pushed frames come from the callback thread, never the decode thread.
        if (i < pushed) {
            EXPECT_NE(frames[i].thread, std::this_thread::get_id());
        }
    }
    // After the drain the codec itself reports the size of the last frame under 15 and 16, and the
    // width once more under 70.
    EXPECT_EQ(codec->getIntValue(15, -1), frames.back().width);
    EXPECT_EQ(codec->getIntValue(16, -1), frames.back().height);
    EXPECT_EQ(codec->getIntValue(70, -1), frames.back().width);
    EXPECT_EQ(codec->getIntValue(73, -1), 0);
}

// The ten-bit clip needs option 498 to come out as x420; without it the same clip is output as
// 420v, as a format case further down shows. The last argument builds the test names, which
// googletest wants unique and made of letters and digits.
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
    // The clip with 11 reference frames appears twice: refused with the avcC message, then
    // accepted once option 1013 is set. The slow clip is the one that ends in kSoftware instead of
    // -1.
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
        // Each case has its own parent and codec, so an option set for one cannot change the next.
        FrameParent local;
        Light<TestVtb> vtb(new TestVtb(0));
        vtb->addSource(&local);
        PacketFile media(zvtest::mediaPath(c.media), AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(media.ok());
        local.parameter = media.parameter(c.playerCodecId);
        if (c.dropExtradata) {
            // The array is freed before the parameter loses its address; open then finds a null
            // pointer with size 0.
            delete[] local.parameter->getMutData();
            local.parameter->setRefData(nullptr, 0);
        }
        if (c.randomExtradata) {
            std::vector<unsigned char> noise(64);
            // A fixed seed gives the same 64 bytes on each run, since the C++ standard defines the
            // output of std::mt19937.
            std::mt19937 random(7);
            for (auto& b : noise) b = static_cast<unsigned char>(random());
            local.parameter->fill(noise.data(), static_cast<int>(noise.size()), 0);
        }
        local.setInt(1013, c.allowManyRefs);
        // Has to exist before open is called, because it collects the lines that open logs.
        LogCapture log(LogCapture::kOutputOn);
        EXPECT_EQ(vtb->open(), c.result);
        const std::vector<std::string> lines = log.take();
        if (c.line) {
            EXPECT_TRUE(zvtest::hasLine(lines, c.line)) << c.line;
        }
        // A refusal is also reported to the parent, as 1007 under key 945. A session that cannot
        // be created gives the same code.
        if (c.result != 0) {
            EXPECT_TRUE(zvtest::hasLine(lines, "open session fail!"));
            ASSERT_FALSE(local.intWrites(945).empty());
            EXPECT_EQ(local.intWrites(945).back(), 1007);
        } else {
            // The one case that opens has 11 reference frames, yet the limit and the reorder
            // window both stop at 10.
            EXPECT_EQ(vtb->mMaxRefFrames.load(), 10);
            EXPECT_EQ(vtb->mOutputQueue.freezeSize(), 10);
        }
        vtb->close();
    }
    // The fixture's own codec was never opened here, so zero means that neither the refused opens
    // nor the closed one left a session behind.
    EXPECT_EQ(vt::detail::liveSessionCount(), 0);
}

// The table shows a floor of 4 (for 0 or 1 reference frames) and a ceiling of 12 (for 8 or 20).
// Configuration 42003 shrinks the pool: 5 reference frames need 10 buffers, or 7 with a reduction
// of 4. With threshold 1280 the reduction is dropped at 640 by 320 but applies at 1920 by 960, so
// a small option 22 alone does not cancel it.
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
        // The clip is needed just to make open succeed. The reference count under test is the
        // argument of calcStackSize, not the clip's own.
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
    // The pool size reported under 156 and 174 must be what calcStackSize gives for the stream's
    // reference count, while the reorder window equals that count itself.
    const int stack = codec->calcStackSize(ref);
    EXPECT_EQ(codec->mOutputQueue.freezeSize(), ref);
    EXPECT_EQ(codec->getIntValue(156, -1), stack);
    EXPECT_EQ(codec->getIntValue(174, -1), stack);
    // 155 counts the frames waiting to be read and 1040 the slots in use; both are 0 before the
    // first packet.
    EXPECT_EQ(codec->getIntValue(155, -1), 0);
    EXPECT_EQ(codec->getIntValue(441, -1), 1);
    EXPECT_EQ(codec->getIntValue(1039, -1), 0);
    EXPECT_EQ(codec->getIntValue(1040, -1), 0);
}

TEST_F(VtbCodecTest, SessionCreationIsTriedFourTimes100MsApart) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    using Clock = std::chrono::steady_clock;

    // Three failures use up the first three tries and the fourth succeeds. That makes three pauses
    // of 100 ms, 300 ms together; the check asks for 295 to leave a little room for timing.
    vt::detail::failNextSessionCreations(3, vt::kVTCouldNotCreateInstanceErr);
    int calls = vt::detail::sessionCreateCalls();
    auto begin = Clock::now();
    ASSERT_EQ(codec->open(), 0);
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(295));
    EXPECT_EQ(vt::detail::sessionCreateCalls() - calls, 4);
    codec->close();

    // With a fourth failure no try is left, and open returns the session's own status instead of
    // -1. The four tries consume the four failures, so none stays armed for a later session.
    vt::detail::failNextSessionCreations(4, vt::kVTCouldNotCreateInstanceErr);
    calls = vt::detail::sessionCreateCalls();
    begin = Clock::now();
    EXPECT_EQ(codec->open(), vt::kVTCouldNotCreateInstanceErr);
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(295));
    EXPECT_EQ(vt::detail::sessionCreateCalls() - calls, 4);
    EXPECT_EQ(parent.intWrites(945).back(), 1007);
}

// One rule for the output format. The options are set on the parent and the config pairs on its
// configuration, both before open; format, code, atom and line are what must follow from them.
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
    // The parameter receives just the address of this record under key 799, so the record has to
    // live as long as the codec may read it. It is declared at the level of the test body for that
    // reason, not inside the if.
    AVDOVIDecoderConfigurationRecord dovi{};
    if (c.doviProfile) {
        dovi.dv_version_major = 1;
        dovi.dv_version_minor = 0;
        dovi.dv_profile = static_cast<uint8_t>(c.doviProfile);
        dovi.dv_level = 6;
        dovi.rpu_present_flag = 1;
        dovi.bl_present_flag = 1;
        // Profile 5 is given compatibility id 0 and profile 8 the id 1. The same choice appears
        // again in the check of the atom's fifth byte, and the two must be changed together.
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
    // Both names are looked up in each case: profile 5 must give dvcC, profile 8 must give dvvC,
    // and a stream without a record must have neither.
    for (const char* name : {"dvcC", "dvvC"}) {
        const bool expected = c.atom && std::strcmp(c.atom, name) == 0;
        EXPECT_EQ(codec->hasAtom(name), expected) << name;
    }
    if (c.atom) {
        const std::vector<uint8_t> atom = codec->atom(c.atom);
        ASSERT_EQ(atom.size(), 24u);
        // Profile, level and the presence flags are packed into 16 bits, high byte first. For
        // profile 8 and level 6 this is 4096 + 48 + 4 + 1 = 4149, or 0x1035, so atom[2] is 0x10
        // and atom[3] is 0x35. Bit 1 stays 0 because the record sets no enhancement layer flag.
        const unsigned bits = (static_cast<unsigned>(c.doviProfile) << 9) | (6u << 3) | (1u << 2) | 1u;
        EXPECT_EQ(atom[0], 1);
        EXPECT_EQ(atom[1], 0);
        EXPECT_EQ(atom[2], bits >> 8);
        EXPECT_EQ(atom[3], bits & 0xff);
        // The compatibility id sits in the upper four bits: id 1 gives 16, id 0 gives 0.
        EXPECT_EQ(atom[4], (c.doviProfile == 5 ? 0 : 1) << 4);
        for (size_t i = 5; i < atom.size(); ++i) EXPECT_EQ(atom[i], 0) << i;
    }
    PacketList few;
    // A few packets are enough to show the output format. Moving them leaves null entries at the
    // front of packets, so that list must not be written afterwards.
    for (size_t i = 0; i < 4 && i < packets.size(); ++i) few.push_back(std::move(packets[i]));
    decodeAll(few);
    const std::vector<SeenFrame> frames = parent.seen();
    ASSERT_FALSE(frames.empty());
    for (const SeenFrame& f : frames) {
        EXPECT_EQ(f.bufferFormat, c.format);
        EXPECT_EQ(f.pixelFormat, c.code);
    }
}

// SMPTE 432 names the primaries of Display P3.
const int kP3 = AVCOL_PRI_SMPTE432;

// Several cases differ in one setting to show which rule wins. Display P3 with option 925 gives
// BGRA, but 420f once configuration 42052 is added. Ten-bit Dolby Vision is output as x420 for
// profile 8 and xf20 for profile 5. Option 598 forces BGRA even when option 498 asks for ten bits.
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
    // The value set here is not the one read back at the end. The picture carries the ITU-R 601
    // matrix, which serves both SMPTE 170M and BT.470BG, and the codec reports that matrix as
    // BT.470BG.
    parent.parameter->setIntValue(205, AVCOL_SPC_SMPTE170M);
    openAndStart();
    // Key 382 is the HDR mark: 0 for this stream, 1 for the one with the PQ transfer in the next
    // test.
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
    // No packet is written in this test: the colour values must already stand in the format
    // description once open has built it from the stream parameter.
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
    // Copied out first, because fill replaces the very data these pointers lead to.
    std::vector<unsigned char> extra(parent.parameter->getData(), parent.parameter->getData() + parent.parameter->getSize());
    const unsigned char sei[] = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x00, 0x80};
    extra.insert(extra.end(), sei, sei + sizeof(sei));
    parent.parameter->fill(extra.data(), static_cast<int>(extra.size()), 0);
    openAndStart();
    EXPECT_TRUE(codec->hasAtom("avcC"));
    // An HEVC stream also commonly brings three units, its VPS, SPS and PPS, so this makes sure
    // that three units are not taken as a sign of HEVC.
    EXPECT_FALSE(codec->hasAtom("hvcC"));
    decodeAll(packets);
    const std::vector<std::string> expected = zvtest::readFramemd5(zvtest::mediaPath("hw-h264.nv12.framemd5"));
    const std::vector<SeenFrame> frames = parent.seen();
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].md5, expected[i]) << i;
}

// ------------------------------------------------------------ decoding

size_t keyFrameIndex(const PacketList& list, size_t after) {
    // The search begins behind after, so a call with 0 passes over the key frame at the start of a
    // clip and finds the second one. Key 75 holds the packet flags.
    for (size_t i = after + 1; i < list.size(); ++i) {
        if (list[i]->getIntValue(75, 0) & AV_PKT_FLAG_KEY) return i;
    }
    // No further key frame: the size of the list, which callers must rule out before they use it
    // as an index.
    return list.size();
}

TEST_F(VtbCodecTest, KeyFramesStartTheKeptPacketsWhichADecoderSwitchReads) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    openAndStart();
    const size_t second = keyFrameIndex(packets, 0);
    ASSERT_LT(second + 3, packets.size());
    for (size_t i = 0; i < second; ++i) ASSERT_EQ(codec->write(packets[i].get()), 0);
    // Packets since the last key frame are kept. Up to here that is the whole first group; the key
    // frame written next empties the list, so three remain after three more writes.
    EXPECT_EQ(codec->mRefPackets.count(), static_cast<int>(second));
    for (size_t i = second; i < second + 3; ++i) ASSERT_EQ(codec->write(packets[i].get()), 0);
    EXPECT_EQ(codec->mRefPackets.count(), 3);

    // The switch takes them in order, marked as not to be presented.
    for (size_t i = second; i < second + 3; ++i) {
        AVBuffer* out = nullptr;
        // Mode 3 takes kept packets from the front instead of frames. Each read removes one, and
        // the reader has to give it back.
        ASSERT_EQ(codec->read(out, 3), 0);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(static_cast<int64_t>(out->getInt64Value(67, 0)), static_cast<int64_t>(packets[i]->getInt64Value(67, 0)));
        EXPECT_EQ(out->getIntValue(96, 0), -2);
        EXPECT_EQ(out->getSize(), packets[i]->getSize());
        out->giveBack();
    }
    AVBuffer* none = nullptr;
    // An empty list answers -1 and leaves the pointer null, unlike mode 1, which answers kAgain.
    EXPECT_EQ(codec->read(none, 3), -1);
    EXPECT_EQ(none, nullptr);
}

TEST_F(VtbCodecTest, AfterAFlushTheNextPacketReopensWithoutDecodingAgain) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    struct Case {
        const char* name;
        int keepSession; // option 391
        int sessions;    // created by the first packet after the flush
    };
    for (const Case& c : {Case{"reopens", 0, 1}, Case{"keeps the session", 1, 0}}) {
        SCOPED_TRACE(c.name);
        FrameParent local;
        // The clip's parameter and packets are shared by both cases; parent, options and codec are
        // new for each.
        local.parameter = parent.parameter;
        local.setInt(391, c.keepSession);
        Light<TestVtb> vtb(new TestVtb(0));
        vtb->addSource(&local);
        ASSERT_EQ(vtb->open(), 0);
        ASSERT_EQ(vtb->start(), 0);
        for (size_t i = 0; i < 10; ++i) ASSERT_EQ(vtb->write(packets[i].get()), 0);
        // A flush control, as a seek sends it.
        com::xq::zvm::AVCtlPack0 flush(12);
        ASSERT_EQ(vtb->write(&flush), 0);
        // Frames pushed before the flush stay in the list, so later checks start at this index.
        // Those still in the reorder queue are dropped by the flush and never come out.
        const size_t seenAtFlush = local.seen().size();
        EXPECT_EQ(vtb->mRefPackets.count(), 0);
        EXPECT_EQ(vtb->mOutputQueue.count(), 0);
        // State 2 is a session ready to decode, state 1 one that the next packet has to reopen.
        // Option 391 keeps the flushed session ready.
        EXPECT_EQ(vtb->mSessionState.load(), c.keepSession ? 2 : 1);

        // Counted from after the flush, so a session made by the first open does not enter the
        // result.
        const int sessions = vt::detail::sessionCreateCalls();
        const size_t key = keyFrameIndex(packets, 0);
        // Starts at a key frame as a seek does, because the pictures that earlier packets would
        // refer to went away with the flush.
        for (size_t i = key; i < packets.size(); ++i) ASSERT_EQ(vtb->write(packets[i].get()), 0);
        ASSERT_EQ(vtb->write(nullptr), 0);
        EXPECT_EQ(vt::detail::sessionCreateCalls() - sessions, c.sessions);
        for (AVBuffer* out = nullptr; vtb->read(out, 1) == 0;) local.write(out);
        const std::vector<SeenFrame> frames = local.seen();
        // Exactly the pictures after the seek point came out after the flush.
        EXPECT_EQ(frames.size() - seenAtFlush, packets.size() - key);
        for (size_t i = seenAtFlush; i < frames.size(); ++i) {
            EXPECT_TRUE(frames[i].picture);
            // No frame may be older than the seek point, or a picture from before the flush would
            // have slipped through.
            EXPECT_GE(frames[i].pts, static_cast<int64_t>(packets[key]->getInt64Value(67, 0)));
        }
        vtb->stop();
        vtb->close();
    }
}

TEST_F(VtbCodecTest, AtTheEndOfInputTheLastFramesComeOnlyThroughRead) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    openAndStart();
    for (const auto& p : packets) ASSERT_EQ(codec->write(p.get()), 0);
    AVBuffer* out = nullptr;
    EXPECT_EQ(codec->read(out, 1), kAgain) << "no pull before the end of input";
    ASSERT_EQ(codec->write(nullptr), 0);
    const size_t pushedFrames = parent.seen().size();
    EXPECT_LT(pushedFrames, packets.size());
    // What has not been pushed by now waits inside the codec, and key 155 must count exactly those
    // frames.
    EXPECT_EQ(codec->getIntValue(155, -1), static_cast<int>(packets.size() - pushedFrames));
    // The pulled frames have to continue where the pushed ones stopped, so the comparison starts
    // from the last pushed time.
    int64_t last = parent.seen().back().pts;
    int pulled = 0;
    while (codec->read(out, 1) == 0) {
        EXPECT_GT(static_cast<int64_t>(out->getInt64Value(67, 0)), last);
        last = static_cast<int64_t>(out->getInt64Value(67, 0));
        EXPECT_EQ(out->getIntValue(284, -1), 0);
        ++pulled;
        out->giveBack();
    }
    EXPECT_EQ(pushedFrames + pulled, packets.size());
    // A drained codec keeps answering kAgain; reading once too often is no error.
    EXPECT_EQ(codec->read(out, 1), kAgain);
}

// ------------------------------------------------------------- failures

std::atomic<int> gMalfunctionBudget{0};

// The hook is given no context to work with, so its budget is a global. Once the budget is used up
// it returns noErr and decode calls work again.
vt::OSStatus malfunctionWhileBudgeted(uint32_t) {
    if (gMalfunctionBudget.load() <= 0) return vt::noErr;
    gMalfunctionBudget.fetch_sub(1);
    return vt::kVTVideoDecoderMalfunctionErr;
}

// A storm of malfunctions while the stream is sought again and again (so
// that no kept packet is decoded in between): each reopens the session,
// the sixth in a row gives up; a working decode call starts counting anew.
TEST_F(VtbCodecTest, ToleratedMalfunctionsReopenUntilTheSixthInARow) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    // Turns on toleration. Without it the first malfunction would make write return kPacketFailed,
    // as the test of the decode call statuses shows.
    parent.config->setIntValue(42866, 1);
    openAndStart();
    vt::detail::setDecodeCallHook(&malfunctionWhileBudgeted);
    AVBuffer* key = packets[0].get();
    // The flush empties the list of kept packets, so a reopened session has this one key packet to
    // decode and each write makes a single decode call that can fail.
    auto seekAndWrite = [&] {
        codec->flush();
        return codec->write(key);
    };
    // Each absorbed malfunction leaves the session to be reopened and lets
    // its packet out without a picture (held in the reorder queue).
    auto absorbed = [&](int i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seekAndWrite(), 0);
        // Although write returned 0, the session is marked for reopening.
        EXPECT_EQ(codec->mSessionState.load(), 1);
        ASSERT_EQ(codec->mOutputQueue.count(), 1);
        // The calls ending in _r are made between lock and unlock, since frames are also output
        // from the session's thread. The head is looked at and then put back, so the queue stays
        // as it was.
        codec->mOutputQueue.lock();
        AVBuffer* head = codec->mOutputQueue.takeHead_r();
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->getPtrValue(221), 0);
        EXPECT_EQ(static_cast<int64_t>(head->getInt64Value(67, 0)), static_cast<int64_t>(key->getInt64Value(67, 0)));
        codec->mOutputQueue.insertSorted_r(head);
        codec->mOutputQueue.unlock();
    };
    // The flush and the malfunction before it both ask for a new session, yet a write must create
    // just one: five writes, five creations.
    const int sessions = vt::detail::sessionCreateCalls();
    gMalfunctionBudget = 5;
    for (int i = 0; i < 5; ++i) absorbed(i);
    EXPECT_EQ(vt::detail::sessionCreateCalls() - sessions, 5) << "every packet after a seek reopened the session";
    // This resets the count of malfunctions. Without the reset, the first of the next five would
    // already be the sixth in a row.
    EXPECT_EQ(seekAndWrite(), 0) << "a working call";
    EXPECT_EQ(codec->mSessionState.load(), 2);
    gMalfunctionBudget = 5;
    for (int i = 0; i < 5; ++i) absorbed(i);
    // After five absorbed malfunctions this is the sixth in a row: write returns kSoftware and the
    // parent gets 1000 under key 945.
    gMalfunctionBudget = 1;
    EXPECT_EQ(seekAndWrite(), kSoftware);
    EXPECT_EQ(parent.intWrites(945).back(), 1000);
    // The hook does not belong to this codec, so it is taken out before the test ends and cannot
    // reach sessions of later tests.
    vt::detail::setDecodeCallHook(nullptr);
}

TEST_F(VtbCodecTest, DecodeCallStatusesDecideTheResult) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    struct Case {
        const char* name;
        vt::OSStatus status;
        int tolerate; // configuration 42866
        int result;
        // True when the packet still produces a frame, but one without a picture. In this table
        // that goes together with result 0, while kPacketFailed means that no frame comes out.
        bool undecodedOut;
    };
    const Case cases[] = {
        {"malfunction", vt::kVTVideoDecoderMalfunctionErr, 0, kPacketFailed, false},
        {"tolerated malfunction", vt::kVTVideoDecoderMalfunctionErr, 1, 0, true},
        {"invalid session", vt::kVTInvalidSessionErr, 0, 0, true},
        {"another status", vt::kVTParameterErr, 0, kPacketFailed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameParent local;
        local.parameter = parent.parameter;
        local.config->setIntValue(42866, c.tolerate);
        Light<TestVtb> vtb(new TestVtb(0));
        vtb->addSource(&local);
        ASSERT_EQ(vtb->open(), 0);
        ASSERT_EQ(vtb->start(), 0);
        ASSERT_EQ(vtb->write(packets[0].get()), 0);
        // The first packet decodes normally, so the error hits a session that was already working.
        vt::detail::failNextDecodeCalls(1, c.status);
        EXPECT_EQ(vtb->write(packets[1].get()), c.result);
        // The parent gets 1004, the code for a failed decode call, and the raw status under 946,
        // even when write returns 0.
        EXPECT_EQ(local.intWrites(945).back(), 1004);
        EXPECT_EQ(local.intWrites(946).back(), c.status);
        EXPECT_EQ(vtb->mSessionState.load(), 1);
        // The next packet reopens the session and decodes again.
        const int sessions = vt::detail::sessionCreateCalls();
        EXPECT_EQ(vtb->write(packets[2].get()), 0);
        EXPECT_EQ(vt::detail::sessionCreateCalls() - sessions, 1);
        ASSERT_EQ(vtb->write(nullptr), 0);
        for (AVBuffer* out = nullptr; vtb->read(out, 1) == 0;) local.write(out);
        int undecoded = 0;
        for (const SeenFrame& f : local.seen()) undecoded += f.picture ? 0 : 1;
        EXPECT_EQ(undecoded, c.undecodedOut ? 1 : 0);
        // Three packets were written: an absorbed error still yields three frames, one of them
        // empty, and a failed packet leaves two. A packet decoded again for the reopened session
        // must not come out twice, or the count would be higher.
        EXPECT_EQ(local.seen().size(), c.undecodedOut ? 3u : 2u);
        vtb->stop();
        vtb->close();
    }
}

TEST_F(VtbCodecTest, CallbackErrorsLatchUnlessIgnored) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    struct Case {
        const char* name;
        vt::OSStatus status;
        std::vector<std::pair<int, int>> options;
        std::vector<std::pair<int, int>> config;
        // Whether the error is remembered and ends hardware decoding. Option 406 or configuration
        // 42871 ignores bad data, but option 25326 takes precedence over option 406.
        bool latched;
    };
    const Case cases[] = {
        {"bad data", vt::kVTVideoDecoderBadDataErr, {}, {}, true},
        {"bad data ignored", vt::kVTVideoDecoderBadDataErr, {{406, 1}}, {}, false},
        {"bad data ignored but software fallback wanted", vt::kVTVideoDecoderBadDataErr, {{406, 1}, {25326, 1}}, {},
         true},
        {"bad data ignored by configuration", vt::kVTVideoDecoderBadDataErr, {}, {{42871, 1}}, false},
        {"malfunction", vt::kVTVideoDecoderMalfunctionErr, {}, {}, true},
        {"malfunction tolerated", vt::kVTVideoDecoderMalfunctionErr, {}, {{42866, 1}}, false},
        {"not available", vt::kVTVideoDecoderNotAvailableNowErr, {}, {}, true},
        {"another status frees the slot", vt::kVTAllocationFailedErr, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameParent local;
        local.parameter = parent.parameter;
        for (const auto& o : c.options) local.setInt(o.first, o.second);
        for (const auto& o : c.config) local.config->setIntValue(o.first, o.second);
        Light<TestVtb> vtb(new TestVtb(0));
        vtb->addSource(&local);
        ASSERT_EQ(vtb->open(), 0);
        ASSERT_EQ(vtb->start(), 0);
        // The error comes through the frame callback and not from the decode call, so the write
        // below still returns 0.
        vt::detail::answerNextFramesWith(1, c.status);
        ASSERT_EQ(vtb->write(packets[0].get()), 0);
        // Besides ending the input, this waits for the callbacks. Reading the keys before it would
        // race with the session's thread.
        ASSERT_EQ(vtb->write(nullptr), 0); // every callback has run
        EXPECT_EQ(vtb->getIntValue(1040, -1), 0) << "every slot came free";
        EXPECT_EQ(vtb->getIntValue(544, -1), c.latched ? 1 : 0);
        if (c.latched) {
            // The callback reports 1006 with its status. The write that follows finds the latched
            // error, returns kSoftware without asking for a retry, and reports 1000.
            EXPECT_EQ(local.intWrites(945).back(), 1006);
            EXPECT_EQ(local.intWrites(946).back(), c.status);
            EXPECT_EQ(vtb->write(packets[1].get()), kSoftware);
            EXPECT_EQ(local.intWrites(945).back(), 1000);
        } else {
            EXPECT_EQ(vtb->write(packets[1].get()), 0);
        }
        vtb->stop();
        vtb->close();
    }
}

// ------------------------------------------------------------- skipping

// H.264 pictures nobody refers to (nal_ref_idc 0), by their first unit.
bool nonReference(const PacketBuffer& p) {
    // The unit header is at index 4, behind a start code or length of four bytes, so a shorter
    // packet has no header to read.
    if (p.getSize() < 5) return false;
    const uint8_t header = p.getData()[4];
    const int type = header & 0x1f;
    // Bits 5 and 6 hold nal_ref_idc and the low five bits the unit type. A header of 0x01 counts
    // as a non-reference picture, 0x41 does not. SEI (6) and access unit delimiters (9) have
    // nal_ref_idc 0 as well but are no pictures, so they are left out.
    return (header & 0x60) == 0 && type != 6 && type != 9;
}

TEST_F(VtbCodecTest, FramesDropKeepsOneNonReferencePictureInThree) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    parent.setInt(966, 1);
    parent.setInt(964, 1);
    parent.setInt(969, 2);
    openAndStart();
    size_t candidates = 0;
    for (const auto& p : packets) candidates += nonReference(*p) ? 1 : 0;
    // At least two full groups of three, so the pattern has to repeat to give the right count.
    ASSERT_GE(candidates, 6u) << "the clip needs non-reference B pictures";
    decodeAll(packets);
    // Integer division keeps one picture per full group of three: of 6 candidates 2 are kept and 4
    // skipped, of 7 still 2 are kept and 5 skipped.
    const size_t skipped = candidates - candidates / 3;
    const std::vector<SeenFrame> frames = parent.seen();
    EXPECT_EQ(frames.size(), packets.size() - skipped);
    // A skipped picture leaves no frame at all, not an empty one.
    for (const SeenFrame& f : frames) EXPECT_TRUE(f.picture);
}

// ------------------------------------------------------------ reordering

cv::PixelBuffer* newPicture() {
    // The caller owns the new buffer. frameAt passes it on to a frame, and TearDown notices if it
    // is not released in the end.
    cv::PixelBuffer* pb = nullptr;
    cv::PixelBufferCreate(16, 16, cv::kPixelFormat420v, &pb);
    return pb;
}

TEST_F(VtbCodecTest, ALateFrameIsDroppedAndDeepensTheReorderQueueUpToTen) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    openAndStart();
    // The pictures are never filled with content, and this test looks at times and counts only, so
    // there is nothing worth hashing.
    parent.hashPictures = false;
    auto frameAt = [&](int64_t pts) {
        // Takes a free buffer from the codec's own pool without waiting; null would mean that
        // earlier frames had not returned theirs.
        AVBuffer* frame = codec->mFrameStack.pop_l(com::xq::zvm::utils::kAVListNoWait);
        EXPECT_NE(frame, nullptr);
        frame->setInt64Value(67, static_cast<unsigned long long>(pts));
        frame->setIntValue(15, 16);
        frame->setIntValue(16, 16);
        frame->setRefData(reinterpret_cast<unsigned char*>(newPicture()), VtbFrameBuffer::kPictureTag);
        return frame;
    };
    // The limit and the window of the queue are two separate values that have to agree, so both
    // are set to 2 before frames are written by hand.
    codec->mMaxRefFrames.store(2);
    codec->mOutputQueue.setFreezeSize(2);
    int64_t pts = 1000;
    // Out of order within the window: sorted.
    for (int64_t p : {1040, 1000, 1020, 1080, 1060}) EXPECT_EQ(codec->writeFrame(frameAt(p)), 0);
    // With a window of 2 the third frame pushes out the smallest time, 1000. Writing 1080 then
    // releases 1020, and 1060 releases 1040, while 1060 and 1080 stay queued.
    std::vector<int64_t> order;
    for (const SeenFrame& f : parent.seen()) order.push_back(f.pts);
    EXPECT_EQ(order, (std::vector<int64_t>{1000, 1020, 1040}));
    // The time of the last frame that came out. The frames written below are at 540, well behind
    // it.
    pts = 1040;
    // Each late frame deepens the window by one: the first takes it from 2 to 3, the eighth to 10,
    // and the last two rounds show that it stays there.
    for (int depth = 3; depth <= 12; ++depth) {
        // Far behind what was output: dropped, and the window deepens (to 10).
        const size_t before = parent.seen().size();
        EXPECT_EQ(codec->writeFrame(frameAt(pts - 500)), 0);
        EXPECT_EQ(parent.seen().size(), before);
        EXPECT_EQ(codec->mMaxRefFrames.load(), std::min(depth, 10));
        EXPECT_EQ(codec->mOutputQueue.freezeSize(), std::min(depth, 10));
    }
    // The pool has grown along with the window, up to 12, the ceiling seen in the table for
    // calcStackSize.
    EXPECT_EQ(codec->getIntValue(174, -1), 12);
    // With parent key 608 the late frame's result is that value.
    parent.setInt(608, 7);
    EXPECT_EQ(codec->writeFrame(frameAt(1)), 7);
    EXPECT_EQ(codec->mMaxRefFrames.load(), 10);
}

TEST_F(VtbCodecTest, DirectFirstKeyFrameSkipsTheWindow) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    parent.config->setIntValue(42112, 1);
    openAndStart();
    // The window must be larger than 2, otherwise the three packets below could fill it and the
    // key frame would come out in the ordinary way too.
    ASSERT_GT(codec->mOutputQueue.freezeSize(), 2);
    // The session holds a picture until two more packets came.
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(codec->write(packets[i].get()), 0);
    // The frame is pushed from the session's thread, so the test has to wait for it instead of
    // looking at once.
    ASSERT_TRUE(parent.waitWritten(1)) << "the key frame came out at once";
    EXPECT_TRUE(parent.seen()[0].picture);
    EXPECT_EQ(parent.seen()[0].pts, static_cast<int64_t>(packets[0]->getInt64Value(67, 0)));
}

// ---------------------------------------------------- stream changes

TEST_F(VtbCodecTest, ASizeChangeInBandOpensANewSession) {
    ZV_REQUIRE_MEDIA("hw-joined.ts");
    ZV_REQUIRE_MEDIA("hw-join-a.nv12.framemd5");
    ZV_REQUIRE_MEDIA("hw-join-b2.nv12.framemd5");
    // The reference for the joined clip is made of the lists of its two parts, and firstPart marks
    // the frame where the second one begins.
    std::vector<std::string> expected = zvtest::readFramemd5(zvtest::mediaPath("hw-join-a.nv12.framemd5"));
    const size_t firstPart = expected.size();
    const std::vector<std::string> second = zvtest::readFramemd5(zvtest::mediaPath("hw-join-b2.nv12.framemd5"));
    expected.insert(expected.end(), second.begin(), second.end());
    load("hw-joined.ts", kH264);
    struct Case {
        const char* name;
        // With the check on, the codec opens a second session at the change; with it off, the
        // first session goes on through the change. The pictures must be the same in both cases.
        int inBand; // option 417
        int sessions;
    };
    for (const Case& c : {Case{"in-band check", 1, 2}, Case{"decoder follows", 0, 1}}) {
        SCOPED_TRACE(c.name);
        FrameParent local;
        local.parameter = parent.parameter;
        local.setInt(417, c.inBand);
        Light<TestVtb> vtb(new TestVtb(0));
        vtb->addSource(&local);
        // Taken before open, so the session made by open is counted: 2 means one more at the
        // change.
        const int sessions = vt::detail::sessionCreateCalls();
        ASSERT_EQ(vtb->open(), 0);
        ASSERT_EQ(vtb->start(), 0);
        for (const auto& p : packets) ASSERT_EQ(vtb->write(p.get()), 0);
        ASSERT_EQ(vtb->write(nullptr), 0);
        for (AVBuffer* out = nullptr; vtb->read(out, 1) == 0;) local.write(out);
        EXPECT_EQ(vt::detail::sessionCreateCalls() - sessions, c.sessions);
        const std::vector<SeenFrame> frames = local.seen();
        ASSERT_EQ(frames.size(), expected.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(frames[i].md5, expected[i]);
            EXPECT_EQ(frames[i].width, i < firstPart ? 640 : 1280);
            // The frame at the join announces a new format just as the very first one does, even
            // when the session was kept.
            EXPECT_EQ(frames[i].formatChange, (i == 0 || i == firstPart) ? 3 : 0);
        }
        EXPECT_EQ(vtb->getIntValue(15, -1), 1280);
        EXPECT_EQ(vtb->getIntValue(16, -1), 720);
        vtb->stop();
        vtb->close();
    }
}

TEST_F(VtbCodecTest, NewExtradataOnAPacketOpensANewSession) {
    ZV_REQUIRE_MEDIA("hw-joined.ts");
    ZV_REQUIRE_MEDIA("hw-join-b2.ts");
    load("hw-joined.ts", kH264);
    PacketFile partB(zvtest::mediaPath("hw-join-b2.ts"), AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(partB.ok());
    const AVCodecParameters* par = partB.codecpar();
    ASSERT_GT(par->extradata_size, 0);
    // The first packet of the second part carries its parameter sets.
    size_t change = 0;
    // Starts at 1 to pass over the first key frame. The first key frame at time 1000 or later is
    // taken as the start of the second part.
    for (size_t i = 1; i < packets.size(); ++i) {
        if ((packets[i]->getIntValue(75, 0) & AV_PKT_FLAG_KEY) &&
            static_cast<int64_t>(packets[i]->getInt64Value(67, 0)) >= 1000) {
            change = i;
            break;
        }
    }
    ASSERT_GT(change, 0u);
    // The side data belongs to the packet, which frees it later, so only its contents are copied
    // in here.
    uint8_t* side = av_packet_new_side_data(packets[change]->packet(), AV_PKT_DATA_NEW_EXTRADATA,
                                            static_cast<size_t>(par->extradata_size));
    ASSERT_NE(side, nullptr);
    std::memcpy(side, par->extradata, static_cast<size_t>(par->extradata_size));
    // The parent announces the new size under options 17 and 18, and the codec's parameter must
    // show it at the end.
    parent.setInt(17, 1280);
    parent.setInt(18, 720);
    openAndStart();
    // Taken after open, so the one creation expected below is the one caused by the new extra
    // data.
    const int sessions = vt::detail::sessionCreateCalls();
    decodeAll(packets);
    EXPECT_EQ(vt::detail::sessionCreateCalls() - sessions, 1);
    const std::vector<SeenFrame> frames = parent.seen();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().width, 1280);
    EXPECT_EQ(codec->mParameter->getIntValue(15, -1), 1280);
}

// ------------------------------------------------------------ bad input

TEST_F(VtbCodecTest, DamagedInputNeitherCrashesNorLeaks) {
    ZV_REQUIRE_MEDIA("hw-h264-cut.ts");
    ZV_REQUIRE_MEDIA("codec-h264-cut.h264");
    ZV_REQUIRE_MEDIA("codec-hevc.mp4");
    struct Case {
        const char* name;
        const char* media;
        int playerCodecId;
        bool noise;
    };
    const Case cases[] = {
        {"TS cut short", "hw-h264-cut.ts", kH264, false},
        {"Annex B cut short", "codec-h264-cut.h264", kH264, false},
        {"random H.264 packets", "codec-h264-bframes.mp4", kH264, true},
        {"random HEVC packets", "codec-hevc.mp4", kHevc, true},
    };
    // One generator serves the whole table, so the bytes of the HEVC case depend on what the H.264
    // case has drawn before. Changing the order of the cases changes the noise.
    std::mt19937 random(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZV_REQUIRE_MEDIA(c.media);
        FrameParent local;
        PacketFile media(zvtest::mediaPath(c.media), AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(media.ok());
        local.parameter = media.parameter(c.playerCodecId);
        PacketList list = media.readAll(true);
        if (c.noise) {
            // The first key frame, then noise of every length, some with key flags.
            list.resize(1);
            for (int i = 0; i < 40; ++i) {
                // Lengths run from 1 to 2000 bytes, so there are also packets too short to hold a
                // whole unit header.
                std::vector<uint8_t> bytes(static_cast<size_t>(random() % 2000 + 1));
                for (auto& b : bytes) b = static_cast<uint8_t>(random());
                auto p = std::make_unique<PacketBuffer>(bytes.data(), static_cast<int>(bytes.size()), true);
                p->setInt64Value(67, static_cast<unsigned long long>(40 * (i + 1)));
                // Packets 0, 7, 14 and so on up to 35 carry the key flag, which makes the codec
                // start its kept packets anew from noise.
                p->setIntValue(75, i % 7 == 0 ? AV_PKT_FLAG_KEY : 0);
                list.push_back(std::move(p));
            }
        }
        Light<TestVtb> vtb(new TestVtb(0));
        vtb->addSource(&local);
        ASSERT_EQ(vtb->open(), 0);
        ASSERT_EQ(vtb->start(), 0);
        for (const auto& p : list) {
            const int r = vtb->write(p.get());
            // Which of the three results comes is left open, since it depends on the damage; other
            // values are errors.
            EXPECT_TRUE(r == 0 || r == kPacketFailed || r == kSoftware) << r;
            // After kSoftware the codec has given up on the stream, so no more packets are
            // written. The end of input and the drain must still work.
            if (r == kSoftware) break;
        }
        EXPECT_EQ(vtb->write(nullptr), 0);
        for (AVBuffer* out = nullptr; vtb->read(out, 1) == 0;) local.write(out);
        // Damage may cost frames but must not make more of them than there were packets.
        EXPECT_LE(local.seen().size(), list.size());
        vtb->stop();
        vtb->close();
    }
}

// ---------------------------------------------------------- SEI wrapper

TEST_F(VtbCodecTest, TheSeiWrapperHandsOnMessagesWhileTheSessionDecodes) {
    ZV_REQUIRE_MEDIA("bs-h264-sei.mp4");
    FrameParent local;
    PacketFile media(zvtest::mediaPath("bs-h264-sei.mp4"), AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(media.ok());
    local.parameter = media.parameter(kH264);
    local.setInt(25017, 1);
    PacketList list = media.readAll(true);
    Light<AVVCodecerEx<VtbCodec>> wrapped(new AVVCodecerEx<VtbCodec>(0));
    // The wrapper is told the codec before open, in addition to the id that the stream parameter
    // carries.
    wrapped->setCodecId(kH264);
    wrapped->addSource(&local);
    ASSERT_EQ(wrapped->open(), 0);
    ASSERT_EQ(wrapped->start(), 0);
    for (const auto& p : list) ASSERT_EQ(wrapped->write(p.get()), 0);
    ASSERT_EQ(wrapped->write(nullptr), 0);
    for (AVBuffer* out = nullptr; wrapped->read(out, 1) == 0;) local.write(out);
    // One frame per packet: looking for messages must not cost or add a picture.
    EXPECT_EQ(local.seen().size(), list.size());
    // The clip carries its user data on the first picture.
    const std::vector<int> controls = local.otherControls();
    // Control 17 must reach the parent once for the whole clip, not once per packet.
    EXPECT_EQ(std::count(controls.begin(), controls.end(), 17), 1);
    wrapped->stop();
    wrapped->close();
}

} // namespace
