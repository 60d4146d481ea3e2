/*
 * Tests the video codecer on short clips, comparing picture hashes, times, serials, log lines and
 * inner state with known results. As in the audio tests, a parent answers numbered settings and
 * the order is load, settings, open, start, then packets in and frames out. A null packet ends the
 * input, after which the decoder only drains. Frames come from a small pool and return through
 * giveBack, so tests that hold frames also test blocking, waking and lifetime. The frame-dropping
 * tests swap the codecer's clock for a global they set by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/Light.h"
#include "player/codec/FFVCodecer.h"
#include "player/demux/FFPktBuffer.h"
#include "player/formats/FFFrameBuffer.h"
#include "player/formats/FFmpegConvert.h"
#include "tests/codec/CodecTestUtil.h"

namespace {

using com::xq::zvm::AVBuffer;
using com::xq::zvm::AVCtlPack0;
using com::xq::zvm::AVCtlPack1;
using com::xq::zvm::AVIntPair;
using com::xq::zvm::kBufferAudio;
using com::xq::zvm::kBufferPacket;
using com::xq::zvm::kBufferVideo;
using com::xq::zvm::Light;
using com::xq::zvm::StreamParameter;
using com::xq::zvm::Strong;
using com::xq::zvm::VideoParameter;
namespace player = com::xq::zvm::player;
using com::xq::zvm::player::FFVCodecer;
using com::xq::zvm::player::FFCodecer;
using zvtest::CodecParent;
using zvtest::LogCapture;
using zvtest::PacketFile;
using zvtest::PacketList;
using zvtest::RecordingObserver;

// Stands in for the codecer's clock through mClock, which takes a plain function; the time
// therefore lives in a global. Each test that installs fakeNow sets it before writing a packet.
std::atomic<int64_t> gNow{0};
int64_t fakeNow() { return gNow.load(); }

// The codecer with its insides in reach.
class TestVCodecer : public FFVCodecer {
public:
    using FFVCodecer::FFVCodecer;
    using FFCodecer::mCheckCount;
    using FFCodecer::mClock;
    using FFCodecer::mContext;
    using FFCodecer::mDroppingOn;
    using FFCodecer::mDynamicDropping;
    using FFCodecer::mFramePool;
    using FFCodecer::mHighFps;
    using FFCodecer::mMultiple;
    using FFCodecer::mPacketQueue;
    using FFCodecer::mParameter;
    using FFCodecer::mPeriod;
};

// Player codec ids (the player's numbering).
constexpr int kH264 = 0;
// These ids go into parameter key 5 through load or directly; the codecer maps them to FFmpeg's
// ids, which are numbered differently.
constexpr int kHevc = 1;
constexpr int kMpeg4 = 10;
constexpr int kVp9 = 12;
constexpr int kRv30 = 18;
constexpr int kPexavc2 = 33;
constexpr int kVvc = 49;

class FFVCodecerTest : public ::testing::Test {
protected:
    // Neutral settings that single tests override before open: four frame buffers, a frame
    // duration of 40 ms, no lag (259), no dropped frames (316), and dynamic dropping switched off
    // (25086). With 25086 at -1 instead, dropping would be on for streams without a maximum frame
    // rate.
    void SetUp() override {
        parent.setInt(171, 4);
        parent.setInt64(76, 40);
        parent.setInt(259, 0);
        parent.setInt(316, 0);
        parent.setInt(25086, 0);
        codec->addSource(&parent);
    }

    void TearDown() override {
        // The lifetime test gives up its codecer before this runs.
        if (!codec) return;
        codec->stop();
        codec->close();
    }

    // Loads a clip's video stream as the parent's stream parameter.
    void load(const std::string& name, int playerCodecId, bool carry = true) {
        // With carry true each packet buffer brings its FFmpeg packet along, flags and side data
        // included; with false the codecer sees the bytes alone.
        file = std::make_unique<PacketFile>(zvtest::mediaPath(name), AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(file->ok()) << name;
        parent.parameter = file->parameter(playerCodecId);
        packets = file->readAll(carry);
        ASSERT_FALSE(packets.empty());
    }

    void openAndStart() {
        ASSERT_EQ(codec->open(), 0);
        ASSERT_EQ(codec->start(), 0);
    }

    // Outlives codec, which is declared after it and holds its address.
    CodecParent parent;
    Light<TestVCodecer> codec{new TestVCodecer()};
    std::unique_ptr<PacketFile> file;
    PacketList packets;
};

// ------------------------------------------------------------ decoding

struct PictureCase {
    const char* name;
    const char* media;
    // One MD5 per picture in output order, in FFmpeg's framemd5 form.
    const char* reference;
    int playerCodecId;
    int codecKind; // key 441
    int bitDepth;  // key 1084
};

class FFVCodecerPictures : public FFVCodecerTest, public ::testing::WithParamInterface<PictureCase> {};

// Compares the hashes as a list, so the number and order of pictures count as much as their
// content; for clips with B-frames this covers the reordering from decoding to display order.
TEST_P(FFVCodecerPictures, EqualTheFfmpegCommandsDecode) {
    const PictureCase& c = GetParam();
    ZV_REQUIRE_MEDIA(c.media);
    ZV_REQUIRE_MEDIA(c.reference);
    load(c.media, c.playerCodecId);
    openAndStart();
    EXPECT_EQ(codec->getIntValue(441, -1), c.codecKind);

    std::vector<std::string> hashes;
    std::vector<int> changes;
    std::vector<int> serials;
    const int last = zvtest::decodePackets(codec.get(), packets, [&](AVBuffer* b) {
        hashes.push_back(zvtest::pictureMd5(zvtest::frameOf(b)));
        changes.push_back(b->getIntValue(284, -1));
        serials.push_back(b->getIntValue(96, -9));
        // The byte size on the buffer must agree with what the codecer itself reports while that
        // frame is current.
        EXPECT_EQ(b->getIntValue(74, 0), codec->getIntValue(74, -1));
    });
    EXPECT_EQ(last, zvtest::kCodecEnd);
    EXPECT_EQ(hashes, zvtest::readFramemd5(zvtest::mediaPath(c.reference)));
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.front(), 3) << "the first frame reports a format change";
    // Size and format are constant in these clips, so a change reported later would make a
    // consumer reconfigure for nothing.
    for (size_t i = 1; i < changes.size(); ++i) EXPECT_EQ(changes[i], 0) << i;
    for (int s : serials) EXPECT_EQ(s, 0);
    EXPECT_EQ(codec->getIntValue(1084, -1), c.bitDepth);
    // All the clips are 176 by 144. Key 70 is checked only from below, because it may exceed the
    // width.
    EXPECT_EQ(codec->getIntValue(15, -1), 176);
    EXPECT_EQ(codec->getIntValue(16, -1), 144);
    EXPECT_GE(codec->getIntValue(70, -1), 176);
}

INSTANTIATE_TEST_SUITE_P(Media, FFVCodecerPictures,
                         ::testing::Values(PictureCase{"H264BFrames", "codec-h264-bframes.mp4", "codec-h264-bframes.framemd5", kH264, 3, 8},
                                           PictureCase{"Hevc", "codec-hevc.mp4", "codec-hevc.framemd5", kHevc, 0, 8},
                                           PictureCase{"Vp9", "codec-vp9.webm", "codec-vp9.framemd5", kVp9, 0, 8},
                                           PictureCase{"H264TenBit", "codec-h264-10bit.mp4", "codec-h264-10bit.framemd5", kH264, 3, 10}),
                         [](const ::testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

// Decodes the same stream twice, once with FFmpeg packets and once from bare bytes, and expects
// the same 50 pictures. Each pass builds its own codecer, because a codecer that has been drained
// takes no more input.
TEST_F(FFVCodecerTest, PacketBytesWithoutAnFFmpegPacketDecodeAlikeWithoutExtradataOrTimestamps) {
    ZV_REQUIRE_MEDIA("codec-h264-annexb.h264");
    std::vector<std::string> byPacket;
    std::vector<std::string> byBytes;
    for (bool carry : {true, false}) {
        LogCapture log(LogCapture::kOutputOn);
        Light<TestVCodecer> c(new TestVCodecer());
        c->addSource(&parent);
        load("codec-h264-annexb.h264", kH264, carry);
        // Has to follow load, which installs a new parameter, and precede open. The codecer logs
        // the missing extradata but still opens.
        parent.parameter->setSize(0); // the parameter sets come in band
        ASSERT_EQ(c->open(), 0);
        ASSERT_EQ(c->start(), 0);
        EXPECT_TRUE(zvtest::hasLine(log.take(), "video codec error.extradata:"));
        auto& out = carry ? byPacket : byBytes;
        zvtest::decodePackets(c.get(), packets, [&](AVBuffer* b) {
            out.push_back(zvtest::pictureMd5(zvtest::frameOf(b)));
            // Raw H.264 has no timestamps: such frames are shown.
            EXPECT_EQ(zvtest::frameOf(b)->pts, AV_NOPTS_VALUE);
            EXPECT_EQ(b->getIntValue(96, -9), 0);
        });
        c->stop();
        c->close();
    }
    EXPECT_EQ(byPacket.size(), 50u);
    // The size check above is needed for this one to mean anything: two empty lists would be equal
    // too.
    EXPECT_EQ(byBytes, byPacket);
}

// The demuxer's own packet buffers carry their AVPacket the same way.
TEST_F(FFVCodecerTest, DemuxerPacketBuffersDecodeAlike) {
    // Rebuilds each packet as a demuxer buffer and expects the same pictures as the reference, so
    // the codecer may not depend on the test's own packet class.
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    ZV_REQUIRE_MEDIA("codec-h264-bframes.framemd5");
    load("codec-h264-bframes.mp4", kH264);
    std::vector<std::unique_ptr<player::FFPktBuffer>> demuxed;
    for (const auto& p : packets) {
        auto buffer = std::make_unique<player::FFPktBuffer>();
        // The buffer's first packet is fetched before setRefData hands over the clone, because the
        // test itself frees it afterwards. The clone belongs to the buffer and is not freed here.
        AVPacket* own = reinterpret_cast<AVPacket*>(buffer->getPtrValue(79));
        AVPacket* filled = av_packet_clone(p->packet());
        ASSERT_NE(filled, nullptr);
        buffer->setRefData(reinterpret_cast<unsigned char*>(filled), static_cast<unsigned long>(filled->size));
        av_packet_free(&own);
        demuxed.push_back(std::move(buffer));
    }
    openAndStart();
    std::vector<std::string> hashes;
    auto sink = [&](AVBuffer* b) { hashes.push_back(zvtest::pictureMd5(zvtest::frameOf(b))); };
    for (const auto& b : demuxed) {
        zvtest::writeOne(codec.get(), b.get(), sink);
        zvtest::readReady(codec.get(), sink);
    }
    // A null packet marks the end of the input. Pictures still inside the decoder come out in the
    // loop after it, which goes on for as long as the answer is to try again.
    zvtest::writeOne(codec.get(), nullptr, sink);
    while (zvtest::readReady(codec.get(), sink) == zvtest::kCodecAgain) {
    }
    EXPECT_EQ(hashes, zvtest::readFramemd5(zvtest::mediaPath("codec-h264-bframes.framemd5")));
}

// AVI stores dts only for many packets: the demuxer gives such a packet its
// dts as its time and marks it (key 669). The decoder is not told that time:
// with B-frames it belongs to another picture than the packet's. Every frame
// leaves at FFmpeg's best-effort time: in display order, a frame apart, the
// pts a packet did carry kept, and the packet's own time left as it was.
// The pictures the decoder still holds when the input ends come without a
// time (the outlet times them a frame after the last).
struct DtsOnlyCase {
    const char* name;
    const char* media;
    int playerCodecId;
};

class FFVCodecerDtsOnly : public FFVCodecerTest, public ::testing::WithParamInterface<DtsOnlyCase> {};

// Imitates the demuxer: where pts is missing the dts is copied into it and the buffer is marked.
// The codecer must neither show pictures at those borrowed times nor change them on the buffers.
TEST_P(FFVCodecerDtsOnly, FramesOfPacketsWithoutPtsRiseAFrameApart) {
    const DtsOnlyCase& c = GetParam();
    ZV_REQUIRE_MEDIA(c.media);
    load(c.media, c.playerCodecId);
    std::vector<std::unique_ptr<player::FFPktBuffer>> demuxed;
    std::vector<int64_t> times;  // each packet's time as the demuxer gives it
    std::vector<int64_t> carried; // the pts packets did carry
    for (const auto& p : packets) {
        auto buffer = std::make_unique<player::FFPktBuffer>();
        AVPacket* own = reinterpret_cast<AVPacket*>(buffer->getPtrValue(79));
        AVPacket* filled = av_packet_clone(p->packet());
        ASSERT_NE(filled, nullptr);
        // Taken before pts is overwritten, since afterwards a borrowed time looks like a real one.
        const bool standIn = filled->pts == AV_NOPTS_VALUE;
        if (standIn) {
            filled->pts = filled->dts;
        } else {
            carried.push_back(filled->pts);
        }
        times.push_back(filled->pts);
        buffer->setRefData(reinterpret_cast<unsigned char*>(filled), static_cast<unsigned long>(filled->size));
        av_packet_free(&own);
        buffer->setIntValue(669, standIn ? 1 : 0);
        demuxed.push_back(std::move(buffer));
    }
    // Fails if every packet had a pts of its own, because the test would then check nothing.
    ASSERT_GT(times.size(), carried.size()) << "the medium no longer shows the case";
    openAndStart();
    std::vector<int64_t> frames;
    auto sink = [&](AVBuffer* b) { frames.push_back(static_cast<int64_t>(b->getInt64Value(67, 0))); };
    for (const auto& b : demuxed) {
        zvtest::writeOne(codec.get(), b.get(), sink);
        zvtest::readReady(codec.get(), sink);
    }
    zvtest::writeOne(codec.get(), nullptr, sink);
    while (zvtest::readReady(codec.get(), sink) == zvtest::kCodecAgain) {
    }
    ASSERT_EQ(frames.size(), demuxed.size());
    // Steps back over the untimed pictures at the end. With 50 frames of which the last two have
    // no time, timed becomes 48, and the spacing is checked for indexes 1 to 47. An untimed
    // picture further forward is not skipped and breaks the spacing check.
    size_t timed = frames.size();
    while (timed > 0 && frames[timed - 1] == AV_NOPTS_VALUE) --timed;
    EXPECT_LE(frames.size() - timed, 2u) << "more untimed frames than the decoder holds";
    for (size_t i = 1; i < timed; ++i) EXPECT_EQ(frames[i] - frames[i - 1], 40) << "frame " << i;
    for (const int64_t pts : carried) {
        // A pts that came from the file must reappear unchanged on some frame; even spacing alone
        // would also accept a constant shift.
        EXPECT_NE(std::find(frames.begin(), frames.end(), pts), frames.end()) << "pts " << pts;
    }
    for (size_t i = 0; i < demuxed.size(); ++i) {
        // The sender still owns the buffers, so their time must read as it did before decoding.
        EXPECT_EQ(static_cast<int64_t>(demuxed[i]->getInt64Value(67, 0)), times[i]) << "packet " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Avi, FFVCodecerDtsOnly,
                         ::testing::Values(DtsOnlyCase{"Mpeg4", "codec-mpeg4-bframes.avi", kMpeg4},
                                           DtsOnlyCase{"H264", "codec-h264-bframes.avi", kH264}),
                         [](const ::testing::TestParamInfo<DtsOnlyCase>& info) { return std::string(info.param.name); });

// Separates the end of the input from the draining: all 50 pictures must come out before the end
// is reported, and from then on both write and read keep giving the same answer.
TEST_F(FFVCodecerTest, DrainingEndsWithEndOfStreamAndStaysThere) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    openAndStart();
    int frames = 0;
    // False leaves the input open; the end is sent by hand in the following line so that its own
    // result can be checked.
    zvtest::decodePackets(codec.get(), packets, [&](AVBuffer*) { ++frames; }, false);
    EXPECT_EQ(zvtest::writeOne(codec.get(), nullptr, nullptr), 0);
    const int last = [&] {
        int r;
        while ((r = zvtest::readReady(codec.get(), [&](AVBuffer*) { ++frames; })) == zvtest::kCodecAgain) {
        }
        return r;
    }();
    EXPECT_EQ(last, zvtest::kCodecEnd);
    EXPECT_EQ(frames, 50);
    // A drained decoder refuses more input with its end of stream, whether
    // the input is another end or a packet.
    EXPECT_EQ(codec->write(nullptr), zvtest::kCodecEnd);
    EXPECT_EQ(codec->write(packets.front().get()), zvtest::kCodecEnd);
    AVBuffer* out = nullptr;
    // The failing read must leave out untouched, so a caller never gets a stale buffer.
    EXPECT_EQ(codec->read(out, 1), zvtest::kCodecEnd);
    EXPECT_EQ(out, nullptr);
}

// ------------------------------------------------------- accurate seek

struct SeekCase {
    const char* name;
    int useControlTarget; // key 25201
    int64_t controlTarget; // 0: no seek control
    int skipChangeBeforeTarget; // key 25241
};

class FFVCodecerSeek : public FFVCodecerTest, public ::testing::WithParamInterface<SeekCase> {};

// After a seek, decoding starts at an earlier key frame, and the pictures before the target are
// decoded but marked with serial -2. The target is the time from the seek control if 25201 allows
// it, otherwise the pts of the first packet whose serial is not -2.
TEST_P(FFVCodecerSeek, FramesBeforeTheTargetCarrySerialMinusTwo) {
    const SeekCase& c = GetParam();
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    parent.setInt(25201, c.useControlTarget);
    parent.setInt(25241, c.skipChangeBeforeTarget);
    openAndStart();
    if (c.controlTarget > 0) {
        // Sent after start and before any packet, so that the target is known when the first
        // picture comes out.
        AVCtlPack1 seek(8, 113, static_cast<int>(c.controlTarget));
        EXPECT_EQ(codec->write(&seek), 0);
    }
    // Packets up to the second key frame are decoded but not presented.
    size_t firstShown = 0;
    // Starts at 1 because the clip's opening key frame would otherwise be found at once and
    // nothing would lie before the target.
    for (size_t i = 1; i < packets.size(); ++i) {
        if (packets[i]->getIntValue(75, 0) & AV_PKT_FLAG_KEY) {
            firstShown = i;
            break;
        }
    }
    ASSERT_GT(firstShown, 0u);
    for (size_t i = 0; i < packets.size(); ++i) packets[i]->setIntValue(96, i < firstShown ? -2 : 1);
    // Repeats the codecer's rule: a control target counts only with 25201 set, so the case that
    // sends 1500 without it still expects the packet's pts.
    const int64_t target = c.useControlTarget == 1 && c.controlTarget > 0
                               ? c.controlTarget
                               : static_cast<int64_t>(packets[firstShown]->getInt64Value(67, 0));

    std::vector<int64_t> pts;
    std::vector<int> serials;
    std::vector<int> changes;
    zvtest::decodePackets(codec.get(), packets, [&](AVBuffer* b) {
        pts.push_back(static_cast<int64_t>(b->getInt64Value(67, 0)));
        serials.push_back(b->getIntValue(96, -9));
        changes.push_back(b->getIntValue(284, -1));
    });
    ASSERT_FALSE(pts.empty());
    int hidden = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
        // Judged by the time of the picture, not by the serial of its packet: with a target of
        // 1500 a frame at 1499 must carry -2 and one at 1500 must carry 1.
        EXPECT_EQ(serials[i], pts[i] < target ? -2 : 1) << "frame " << i << " pts " << pts[i];
        hidden += serials[i] == -2;
    }
    // Both kinds must occur, or the comparison above would have tested only one branch.
    EXPECT_GT(hidden, 0);
    EXPECT_LT(hidden, static_cast<int>(pts.size()));
    // The first picture lies before the target. With 25241 set its format is not compared, so it
    // reports 0 instead of the usual 3.
    EXPECT_EQ(changes.front(), c.skipChangeBeforeTarget ? 0 : 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, FFVCodecerSeek,
                         ::testing::Values(SeekCase{"FirstPacketPts", 0, 0, 0},
                                           SeekCase{"ControlTargetIgnoredWithout25201", 0, 1500, 0},
                                           SeekCase{"ControlTarget", 1, 1500, 0},
                                           SeekCase{"NoFormatCheckBeforeTarget", 0, 0, 1}),
                         [](const ::testing::TestParamInfo<SeekCase>& info) { return std::string(info.param.name); });

// -------------------------------------------------------- the observer

TEST_F(FFVCodecerTest, ObserverGetsTheExtradataAtOpenThenEveryPacketWithItsFlags) {
    // The observer is given the extradata once at open and then each packet as it is written, so
    // packet i is record i + 1.
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    RecordingObserver observer(1);
    // The cast to the interface comes first because converting a derived pointer to a base can
    // change the address; the integer must hold that of the interface. The observer lives on the
    // stack of the test, yet TearDown still closes the codecer after it is gone.
    parent.setPtr(375, reinterpret_cast<long>(static_cast<player::MediaTransportInterface*>(&observer)));
    openAndStart();
    ASSERT_EQ(observer.records.size(), 1u);
    const auto& config = observer.records.front();
    const AVCodecParameters* par = file->codecpar();
    EXPECT_EQ(config.flags, 1);
    EXPECT_EQ(config.codecId, kH264);
    EXPECT_TRUE(config.isVideo);
    EXPECT_EQ(config.bytes, std::vector<uint8_t>(par->extradata, par->extradata + par->extradata_size));

    // Makes one packet a before-the-target packet, to see its own flag value.
    packets[3]->setIntValue(96, -2);
    zvtest::decodePackets(codec.get(), packets, nullptr);
    ASSERT_EQ(observer.records.size(), packets.size() + 1);
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& r = observer.records[i + 1];
        const AVPacket* p = packets[i]->packet();
        // Serial -2 is tested first and gives 3; otherwise a key frame gives 2 and any other
        // packet 0. Flag 1 is left to the configuration record.
        const int expected = i == 3 ? 3 : (p->flags & AV_PKT_FLAG_KEY) ? 2 : 0;
        EXPECT_EQ(r.flags, expected) << i;
        EXPECT_EQ(r.pts, p->pts) << i;
        EXPECT_EQ(r.bytes.size(), static_cast<size_t>(p->size)) << i;
    }
}

// The same set-up with an observer of the other kind: neither the extradata nor a single packet
// may reach it.
TEST_F(FFVCodecerTest, ObserverThatTakesOnlyAudioHearsNothing) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    RecordingObserver observer(2);
    parent.setPtr(375, reinterpret_cast<long>(static_cast<player::MediaTransportInterface*>(&observer)));
    openAndStart();
    zvtest::decodePackets(codec.get(), packets, nullptr);
    EXPECT_TRUE(observer.records.empty());
}

// Extradata that arrives with a packet is compared with the current parameter. Packet 1 repeats it
// and loses its side data; packet 2 differs, so it keeps the side data, replaces the parameter and
// is announced to the observer; packet 3 equals the new parameter and is stripped again.
TEST_F(FFVCodecerTest, InBandExtradataEqualIsStrippedNewReplacesTheParameterOnce) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    RecordingObserver observer(1);
    parent.setPtr(375, reinterpret_cast<long>(static_cast<player::MediaTransportInterface*>(&observer)));
    openAndStart();
    const AVCodecParameters* par = file->codecpar();
    const std::vector<uint8_t> original(par->extradata, par->extradata + par->extradata_size);
    std::vector<uint8_t> changed = original;
    changed.push_back(0); // same parameter sets, different bytes

    // The side data belongs to the packet once allocated, so nothing is freed here. It works only
    // on packets loaded with their FFmpeg packet, which is the default of load.
    auto attach = [](AVPacket* p, const std::vector<uint8_t>& bytes) {
        uint8_t* side = av_packet_new_side_data(p, AV_PKT_DATA_NEW_EXTRADATA, bytes.size());
        ASSERT_NE(side, nullptr);
        std::memcpy(side, bytes.data(), bytes.size());
    };
    attach(packets[1]->packet(), original);
    attach(packets[2]->packet(), changed);
    attach(packets[3]->packet(), changed);

    int frames = 0;
    zvtest::decodePackets(codec.get(), packets, [&](AVBuffer*) { ++frames; });
    // The changed bytes describe the same stream, so the swap may not cost a picture.
    EXPECT_EQ(frames, 50);

    EXPECT_EQ(packets[1]->packet()->side_data_elems, 0) << "equal extradata is stripped";
    EXPECT_EQ(packets[2]->packet()->side_data_elems, 1) << "new extradata stays for the decoder";
    EXPECT_EQ(packets[3]->packet()->side_data_elems, 0) << "now equal to the parameter";

    int configurations = 0;
    for (const auto& r : observer.records) {
        if (r.flags != 1) continue;
        ++configurations;
        // The first configuration is the one from open; the second must carry the changed bytes.
        if (configurations == 2) {
            EXPECT_EQ(r.bytes, changed);
        }
    }
    EXPECT_EQ(configurations, 2) << "once at open, once for the new bytes";
    ASSERT_NE(codec->mParameter, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(codec->mParameter->getData(), codec->mParameter->getData() + codec->mParameter->getSize()),
              changed);
    // The context keeps its own copy of what it was opened with.
    ASSERT_EQ(codec->mContext->extradata_size, static_cast<int>(original.size()));
    EXPECT_EQ(0, std::memcmp(codec->mContext->extradata, original.data(), original.size()));
}

// --------------------------------------------------- opening decisions

struct OpenCase {
    const char* name;
    // A fraction, numerator first: {1, 20} is one frame in twenty seconds and {25, 1} is 25 frames
    // a second.
    AVIntPair frameRate;
    // -1 in the cases means that no maximum is set.
    int maxFps;         // 25032
    int dropSwitch;     // 25086
    int h264Threads;    // configuration 42872
    int threads;        // expected thread count after open; 0: "auto"
    bool highFps;
    bool dynamic;
};

class FFVCodecerOpen : public FFVCodecerTest, public ::testing::WithParamInterface<OpenCase> {};

// The frame rate, the allowed maximum and the switch decide at open how many threads decode and
// whether frames are dropped, either from the start (high frame rate) or later by the controller
// (dynamic). The result is read from the FFmpeg context, the codecer's flags and the log, which
// must agree.
TEST_P(FFVCodecerOpen, FrameRateDecidesThreadsAndDropping) {
    const OpenCase& c = GetParam();
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    parent.parameter->setValue(39, &c.frameRate, sizeof(c.frameRate));
    parent.setInt(25032, c.maxFps);
    parent.setInt(25086, c.dropSwitch);
    parent.config->setIntValue(42872, c.h264Threads);
    LogCapture log(LogCapture::kOutputOn);
    openAndStart();
    const auto lines = log.take();
    // An automatic count depends on the machine, so only a lower bound can be checked.
    if (c.threads > 0) {
        EXPECT_EQ(codec->mContext->thread_count, c.threads);
    } else {
        EXPECT_GE(codec->mContext->thread_count, 1);
    }
    EXPECT_EQ(codec->mHighFps, c.highFps ? 1 : 0);
    EXPECT_EQ(codec->mDynamicDropping, c.dynamic ? 1 : 0);
    // High frame rate sets all three skip levels together: pictures that no other picture needs
    // are not decoded at all. Dynamic dropping leaves them at the default here, because it acts
    // only as packets arrive.
    const int discard = c.highFps ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    EXPECT_EQ(codec->mContext->skip_frame, discard);
    EXPECT_EQ(codec->mContext->skip_idct, discard);
    EXPECT_EQ(codec->mContext->skip_loop_filter, discard);
    EXPECT_EQ(zvtest::hasLine(lines, "high video fps"), c.highFps);
    EXPECT_EQ(zvtest::hasLine(lines, "dynamic df: enable dynamic frames dropping enable"), c.dynamic);
    EXPECT_TRUE(zvtest::hasLine(lines, "mVideoCodecName h264"));
}

// 50 frames a second over a maximum of 30 drops from the start. At 240 over 60 that rule does not
// apply, and the switch makes dropping dynamic instead. At 25 under 30 even a switch set to 1
// changes nothing. For threads, {1, 20} forces one whatever the setting, while {1, 10} keeps the
// configured three.
INSTANTIATE_TEST_SUITE_P(
    Cases, FFVCodecerOpen,
    ::testing::Values(OpenCase{"TwentySecondFramesDecodeWithOneThread", {1, 20}, -1, 0, 3, 1, false, false},
                      OpenCase{"TenSecondFramesKeepTheSetting", {1, 10}, -1, 0, 3, 3, false, false},
                      OpenCase{"NoThreadSettingMeansAuto", {25, 1}, -1, 0, 0, 0, false, false},
                      OpenCase{"NegativeThreadSettingMeansAuto", {25, 1}, -1, 0, -2, 0, false, false},
                      OpenCase{"AboveTheMaximumDropsNonReferenceFrames", {50, 1}, 30, 0, 2, 2, true, false},
                      OpenCase{"TwoHundredFortyIsNotHighFps", {240, 1}, 60, 0, 2, 2, false, false},
                      OpenCase{"TwoHundredFortyWithTheSwitchIsDynamic", {240, 1}, 60, 1, 2, 2, false, true},
                      OpenCase{"SwitchDefaultWithoutMaximumIsDynamic", {25, 1}, -1, -1, 2, 2, false, true},
                      OpenCase{"BelowTheMaximumStaysOff", {25, 1}, 30, 1, 2, 2, false, false}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_F(FFVCodecerTest, CodecWithoutDecoderFailsWithItsLogLine) {
    // The vendor's second codec has no FFmpeg id here; VVC has one but no
    // decoder in stock FFmpeg, by name or by id.
    const struct {
        int playerId;
        int ffmpegId;
        bool named;
    } kCases[] = {{kPexavc2, AV_CODEC_ID_NONE, true}, {kVvc, AV_CODEC_ID_VVC, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.playerId);
        // Each case gets a fresh codecer, so the log and state of one failed open cannot colour
        // the next. No clip is needed, because the search for a decoder fails before any packet.
        Light<TestVCodecer> fresh(new TestVCodecer());
        fresh->addSource(&parent);
        parent.parameter = Strong<StreamParameter>(new VideoParameter());
        parent.parameter->setIntValue(5, c.playerId);
        LogCapture log(LogCapture::kOutputOn);
        EXPECT_EQ(fresh->open(), -1);
        const auto lines = log.take();
        // The number printed is FFmpeg's id, not the player's: 33 maps to AV_CODEC_ID_NONE and is
        // logged as 0.
        EXPECT_TRUE(zvtest::hasLine(lines, "codec id " + std::to_string(c.ffmpegId) + " not found"));
        EXPECT_EQ(zvtest::hasLine(lines, "start.codecId:" + std::to_string(c.ffmpegId) + ",mCodec:"), c.named);
    }
}

// Here the decoder exists but refuses to open, unlike in the test before. The log must name it,
// and afterwards the codecer must be back in state 0 without a context, as if it had never been
// opened.
TEST_F(FFVCodecerTest, FailedOpenClosesAndReportsTheDecoder) {
    parent.parameter = Strong<StreamParameter>(new VideoParameter());
    parent.parameter->setIntValue(5, kRv30); // its decoder refuses to open without extradata
    LogCapture log(LogCapture::kOutputOn);
    EXPECT_EQ(codec->open(), -1);
    const auto lines = log.take();
    EXPECT_TRUE(zvtest::hasLine(lines, "could not open video codec.ret:"));
    EXPECT_TRUE(zvtest::hasLine(lines, "name: rv30"));
    EXPECT_EQ(codec->getState(), 0);
    EXPECT_EQ(codec->mContext, nullptr);
}

// Period and multiple of zero become 300 and 10, since a zero would make no usable interval or
// threshold. A check count of zero is a setting with a meaning of its own and stays zero.
TEST_F(FFVCodecerTest, OpenLogsTheControllerSettingsWithZeroesReplaced) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    parent.setInt(25087, 0);
    parent.setInt(25088, 0);
    parent.setInt(25089, 0);
    parent.setInt(25306, 1);
    LogCapture log(LogCapture::kOutputOn);
    openAndStart();
    EXPECT_TRUE(zvtest::hasLine(log.take(), "dynamic df: period: 300, multiple: 10, check count: 0, HWDec2SWDec: 1"));
}

// ------------------------------------------- dynamic frame dropping

struct DropStep {
    int64_t now;       // clock at this packet
    int hurry;         // 259
    // A running total rather than a number per step; the controller looks at how far it rose since
    // its last check.
    int dropped;       // 316
    int skipFrame;     // expected after the write
};

struct DropCase {
    const char* name;
    // The period is in milliseconds. The multiple times the frame duration is the lag that counts
    // as too much, and the check count is the number of drops within a period that does.
    int period, multiple, checkCount; // 25088, 25087, 25089
    std::vector<DropStep> steps;
};

class FFVCodecerDropping : public FFVCodecerTest, public ::testing::WithParamInterface<DropCase> {};

// Writes one packet per step at a chosen time, lag and drop total, and reads the skip level that
// the controller left. While dropping is off it checks after more than one period, and while it is
// on after more than two.
TEST_P(FFVCodecerDropping, ControllerFollowsLagAndDroppedFrames) {
    const DropCase& c = GetParam();
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    parent.setInt(25086, -1);
    parent.setInt(25088, c.period);
    parent.setInt(25087, c.multiple);
    parent.setInt(25089, c.checkCount);
    parent.setInt64(76, 40);
    parent.setInt(171, 64); // frames are read only at the end
    openAndStart();
    ASSERT_EQ(codec->mDynamicDropping, 1);
    // Replaced before the first packet, so that the controller's first time stamp is already
    // 100000 and the steps can be read as distances from it.
    codec->mClock = &fakeNow;
    gNow = 100000;
    // The first packet also sets the stream's serial, which resets skip_frame.
    ASSERT_EQ(zvtest::writeOne(codec.get(), packets[0].get(), nullptr), 0);
    // One packet more than there are steps, because the first went in before them.
    ASSERT_LE(c.steps.size() + 1, packets.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const DropStep& s = c.steps[i];
        gNow = s.now;
        parent.setInt(259, s.hurry);
        parent.setInt(316, s.dropped);
        ASSERT_EQ(zvtest::writeOne(codec.get(), packets[i + 1].get(), nullptr), 0);
        EXPECT_EQ(codec->mContext->skip_frame, s.skipFrame) << "step " << i;
        // The controller's own flag must match the skip level, otherwise it would wait for the
        // wrong period next time.
        EXPECT_EQ(codec->mDroppingOn, s.skipFrame >= AVDISCARD_NONREF ? 1 : 0) << "step " << i;
    }
}

constexpr int kOff = AVDISCARD_DEFAULT;
constexpr int kOn = AVDISCARD_NONREF;

// In the second case the total rises by 2, 2 and then 3, and only the 3 reaches the check count. A
// check count of zero is reached by any total, so dropping starts with no lag and never ends. In
// the last case 300 ms is not yet beyond the default period but 301 is, and dropping ends 601 ms
// later, just beyond 600.
INSTANTIATE_TEST_SUITE_P(
    Cases, FFVCodecerDropping,
    ::testing::Values(
        // Period 300, threshold 10 x 40 ms: a lag above 400 ms turns dropping on;
        // it turns off once the lag is within 800 ms and a doubled period passed.
        DropCase{"LagTurnsOnThenOffAfterADoubledPeriod", 300, 10, 3,
                 {{100100, 500, 0, kOff},   // within the period of the first check
                  {100400, 500, 0, kOn},    // lag 500 > 400
                  {100800, 0, 0, kOn},      // 400 ms: not beyond a doubled period
                  {101000, 0, 0, kOn},      // 600 ms: still not beyond it
                  {101100, 0, 0, kOff},     // 700 ms, lag 0
                  {101400, 700, 0, kOff},   // 300 ms: not beyond the period
                  {101500, 700, 0, kOn}}},
        DropCase{"DroppedFramesWithinAPeriodTurnItOn", 300, 10, 3,
                 {{100400, 0, 2, kOff}, {100800, 0, 4, kOff}, {101200, 0, 7, kOn}}},
        DropCase{"LagBeyondTheDoubledThresholdKeepsItOn", 300, 10, 3,
                 {{100400, 500, 0, kOn}, {101100, 900, 0, kOn}, {101800, 900, 0, kOn}, {102500, 700, 0, kOff}}},
        DropCase{"CheckCountZeroTurnsOnForGood", 300, 10, 0,
                 {{100400, 0, 0, kOn}, {101100, 0, 0, kOn}, {105000, 0, 0, kOn}}},
        DropCase{"ZeroPeriodAndMultipleMeanTheDefaults", 0, 0, 3,
                 {{100300, 500, 0, kOff}, {100301, 500, 0, kOn}, {100902, 350, 0, kOff}}}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

// The first check may not wait for a period to pass: at time 1000 with a lag of 5000 the decision
// falls on the first packet. The threshold of 400 in the log is 10 times the 40 ms frame duration
// from SetUp.
TEST_F(FFVCodecerTest, ControllerRunsOnTheFirstPacketAfterOpen) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    parent.setInt(25086, -1);
    parent.setInt(259, 5000);
    parent.setInt(25089, 3);
    parent.setInt(25088, 300);
    parent.setInt(25087, 10);
    openAndStart();
    codec->mClock = &fakeNow;
    gNow = 1000;
    LogCapture log(LogCapture::kOutputOn);
    ASSERT_EQ(zvtest::writeOne(codec.get(), packets[0].get(), nullptr), 0);
    EXPECT_TRUE(zvtest::hasLine(log.take(), "dynamic df: discard all non ref, hurryup time: 5000, threshold: 400"));
}

// With 25306 set, dropping can also be requested from outside by a control packet. The controller
// is off here through SetUp, so the request alone moves the skip level, and a second request with
// 0 must bring it back.
TEST_F(FFVCodecerTest, DropOnDecoderSwitchFollowsTheNonReferenceRequest) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    parent.setInt(25306, 1);
    parent.setInt(171, 64);
    openAndStart();
    ASSERT_EQ(zvtest::writeOne(codec.get(), packets[0].get(), nullptr), 0);
    AVCtlPack1 request(65, 260, 1);
    EXPECT_EQ(codec->write(&request), 0);
    // The level is read after another packet has been written, for the release below as well.
    ASSERT_EQ(zvtest::writeOne(codec.get(), packets[1].get(), nullptr), 0);
    EXPECT_EQ(codec->mContext->skip_frame, AVDISCARD_NONREF);
    AVCtlPack1 release(65, 260, 0);
    EXPECT_EQ(codec->write(&release), 0);
    ASSERT_EQ(zvtest::writeOne(codec.get(), packets[2].get(), nullptr), 0);
    EXPECT_EQ(codec->mContext->skip_frame, AVDISCARD_DEFAULT);
}

// ------------------------------------------------------ bad input

TEST_F(FFVCodecerTest, RandomBytesBeforeAKeyFrameAreSkipped) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    ZV_REQUIRE_MEDIA("codec-h264-bframes.framemd5");
    load("codec-h264-bframes.mp4", kH264);
    openAndStart();
    // A fixed seed makes mt19937 give the same bytes in every run, so a failure can be repeated.
    std::mt19937 random(7);
    PacketList input;
    // Five packets of 200, 500, 800, 1100 and 1400 bytes go in before the clip. The hashes must
    // equal the reference of the clean clip, so the noise may neither yield a picture nor disturb
    // those that follow.
    for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> bytes(200 + i * 300);
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        input.push_back(std::make_unique<zvtest::PacketBuffer>(bytes.data(), static_cast<int>(bytes.size()), i % 2 == 0));
    }
    for (auto& p : packets) input.push_back(std::move(p));
    std::vector<std::string> hashes;
    zvtest::decodePackets(codec.get(), input, [&](AVBuffer* b) { hashes.push_back(zvtest::pictureMd5(zvtest::frameOf(b))); });
    EXPECT_EQ(hashes, zvtest::readFramemd5(zvtest::mediaPath("codec-h264-bframes.framemd5")));
}

// With 25156 set a decoding error is returned to the caller and also written to the parent, and
// the real stream after the garbage must still decode completely. The VP9 clip contributes 25
// pictures.
TEST_F(FFVCodecerTest, GarbageIsReportedToTheParentAndDecodingGoesOnAtTheNextKeyFrame) {
    ZV_REQUIRE_MEDIA("codec-vp9.webm");
    load("codec-vp9.webm", kVp9);
    parent.setInt(25156, 1);
    openAndStart();
    std::mt19937 random(11);
    PacketList input;
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> bytes(600);
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        input.push_back(std::make_unique<zvtest::PacketBuffer>(bytes.data(), static_cast<int>(bytes.size()), true));
    }
    for (auto& p : packets) input.push_back(std::move(p));
    int frames = 0;
    int errors = 0;
    // Packets are written one by one instead of through decodePackets, so that an error can be
    // counted and the loop can go on.
    for (const auto& p : input) {
        const int r = zvtest::writeOne(codec.get(), p.get(), [&](AVBuffer*) { ++frames; });
        if (r < 0) ++errors;
        const int rr = zvtest::readReady(codec.get(), [&](AVBuffer*) { ++frames; });
        if (rr < 0 && rr != zvtest::kCodecEnd) ++errors;
    }
    zvtest::writeOne(codec.get(), nullptr, nullptr);
    // Draining ends only at the end of the stream; an error on the way is counted, not taken as
    // the end.
    for (;;) {
        const int r = zvtest::readReady(codec.get(), [&](AVBuffer*) { ++frames; });
        if (r == zvtest::kCodecEnd) break;
        if (r < 0) ++errors;
    }
    EXPECT_GT(errors, 0) << "with key 25156 set, errors come back";
    EXPECT_EQ(frames, 25);
    // intWrites gives every value written under a key in order, so the report and its clearing can
    // both be seen after the fact.
    const auto lastError = parent.intWrites(602);
    ASSERT_FALSE(lastError.empty());
    EXPECT_EQ(lastError.front(), 1);
    const auto states = parent.intWrites(945);
    ASSERT_GE(states.size(), 2u);
    EXPECT_TRUE(states.front() == 1010 || states.front() == 1011) << states.front();
    EXPECT_EQ(states.back(), 0) << "the next success clears the report";
}

// The counterpart without 25156: the same kind of input gives 0 from each write, so a caller
// cannot tell from the result that a packet was bad.
TEST_F(FFVCodecerTest, SendErrorsAreSwallowedUnlessAsked) {
    ZV_REQUIRE_MEDIA("codec-vp9.webm");
    load("codec-vp9.webm", kVp9);
    openAndStart();
    // Only the first four bytes are given; the language sets the other 60 to zero.
    const uint8_t garbage[64] = {0xff, 0xff, 0xff, 0xff};
    int results = 0;
    for (int i = 0; i < 8; ++i) {
        zvtest::PacketBuffer bad(garbage, sizeof(garbage), true);
        const int r = zvtest::writeOne(codec.get(), &bad, nullptr);
        EXPECT_EQ(r, 0);
        results += r;
        zvtest::readReady(codec.get(), nullptr);
    }
    EXPECT_EQ(results, 0);
}

// The exact number of pictures depends on where the stream breaks off, so it is only bounded: some
// come out, fewer than the full 50, and the end is still reported in the normal way.
TEST_F(FFVCodecerTest, StreamCutShortDecodesWhatItHolds) {
    ZV_REQUIRE_MEDIA("codec-h264-cut.h264");
    load("codec-h264-cut.h264", kH264);
    openAndStart();
    int frames = 0;
    const int last = zvtest::decodePackets(codec.get(), packets, [&](AVBuffer* b) {
        ++frames;
        EXPECT_EQ(zvtest::frameOf(b)->width, 176);
    });
    EXPECT_EQ(last, zvtest::kCodecEnd);
    EXPECT_GT(frames, 5);
    EXPECT_LT(frames, 50);
}

// ------------------------------------------------- pool and queue

TEST_F(FFVCodecerTest, PoolKeysCountBuffersOutWithConsumers) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    parent.setInt(171, 3);
    openAndStart();
    // The default of -9 differs from every expected value, so a key the codecer does not answer
    // cannot pass for a real -1. With nothing out, 156 and 174 both give the pool size of 3.
    EXPECT_EQ(codec->getIntValue(156, -9), 3);
    EXPECT_EQ(codec->getIntValue(174, -9), 3);
    EXPECT_EQ(codec->getIntValue(157, -9), 0);
    EXPECT_EQ(codec->getIntValue(1039, -9), 0);
    EXPECT_EQ(codec->getIntValue(155, -9), -1);
    EXPECT_EQ(codec->getIntValue(234, -9), 0);
    EXPECT_EQ(codec->getIntValue(323, -9), 3);

    std::vector<AVBuffer*> held;
    size_t i = 0;
    while (held.size() < 3 && i < packets.size()) {
        // A refused packet is offered again after frames have been read, so none is lost; the
        // index moves on only when the packet was taken.
        if (codec->write(packets[i].get()) != zvtest::kCodecAgain) ++i;
        AVBuffer* out = nullptr;
        while (held.size() < 3 && codec->read(out, 1) == 0) held.push_back(out);
    }
    ASSERT_EQ(held.size(), 3u);
    // With all three buffers out none is free (156), and 157 and 1039 switch to their values for
    // an exhausted pool. After the frames return, 156 is 3 again.
    EXPECT_EQ(codec->getIntValue(156, -9), 0);
    EXPECT_EQ(codec->getIntValue(157, -9), -1);
    EXPECT_EQ(codec->getIntValue(1039, -9), 1);
    EXPECT_EQ(codec->getIntValue(1081, -9), 2);
    for (AVBuffer* b : held) b->giveBack();
    EXPECT_EQ(codec->getIntValue(156, -9), 3);
    EXPECT_EQ(codec->getIntValue(1081, -9), -1);
}

// recycle takes ownership of whatever it is given. A buffer that is not a video frame cannot go
// into the pool, so it must be deleted, which the destructor reports through the flag.
TEST_F(FFVCodecerTest, RecycleDeletesBuffersOfAnotherType) {
    struct Tracked : AVBuffer {
        explicit Tracked(bool* gone) : AVBuffer(kBufferAudio), gone(gone) {}
        ~Tracked() override { *gone = true; }
        bool* gone;
    };
    bool gone = false;
    codec->recycle(new Tracked(&gone));
    EXPECT_TRUE(gone);
}

// With 25196 set the codecer also keeps the packets it was fed, from the last key frame on, and
// read with kind 3 hands them out again. Each new key frame drops what was kept before it.
TEST_F(FFVCodecerTest, PacketQueueKeepsThePacketsSinceTheLastKeyFrame) {
    ZV_REQUIRE_MEDIA("codec-h264-annexb.h264");
    load("codec-h264-annexb.h264", kH264);
    parent.setInt(25196, 1);
    openAndStart();
    // Up to just before the third key frame.
    std::vector<size_t> keys;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i]->getIntValue(75, 0) & AV_PKT_FLAG_KEY) keys.push_back(i);
    }
    ASSERT_GE(keys.size(), 3u);
    // With key frames at 0, 12 and 24, say, the packets 0 to 21 go in and 12 to 21 must come back.
    const size_t end = keys[2] - 2;
    PacketList head;
    for (size_t i = 0; i < end; ++i) head.push_back(std::move(packets[i]));
    // Ends without closing the input; the decoded frames are of no interest here.
    zvtest::decodePackets(codec.get(), head, nullptr, false);
    std::vector<int64_t> kept;
    AVBuffer* out = nullptr;
    LogCapture log(LogCapture::kOutputOn);
    // Reads until the queue is empty, which ends with an error result and the log line checked
    // below.
    while (codec->read(out, 3) == 0) {
        EXPECT_EQ(out->bufType(), kBufferPacket);
        kept.push_back(static_cast<int64_t>(out->getInt64Value(67, 0)));
        out->giveBack();
    }
    EXPECT_TRUE(zvtest::hasLine(log.take(), "Fail to read video pkt from queue."));
    std::vector<int64_t> expected;
    for (size_t i = keys[1]; i < end; ++i) expected.push_back(static_cast<int64_t>(head[i]->getInt64Value(67, 0)));
    EXPECT_EQ(kept, expected);
}

// Kept packets are useful only if they begin at a key frame. When the queue overflows, that start
// is lost, so it must be emptied and stay empty until the next key frame.
TEST_F(FFVCodecerTest, PacketQueueThatOverflowsWaitsForTheNextKeyFrame) {
    ZV_REQUIRE_MEDIA("codec-h264-annexb.h264");
    load("codec-h264-annexb.h264", kH264);
    parent.setInt(25196, 1);
    openAndStart();
    ASSERT_TRUE(packets[0]->getIntValue(75, 0) & AV_PKT_FLAG_KEY);
    ASSERT_FALSE(packets[1]->getIntValue(75, 0) & AV_PKT_FLAG_KEY);
    zvtest::writeOne(codec.get(), packets[0].get(), nullptr);
    // A run longer than the queue holds: no replay could start at a key frame.
    for (int i = 0; i < 140; ++i) {
        zvtest::writeOne(codec.get(), packets[1].get(), nullptr);
        // Frames are taken out as they come, so the pool does not fill up and block the run.
        zvtest::readReady(codec.get(), nullptr);
    }
    EXPECT_EQ(codec->mPacketQueue.count(), 0);
    AVBuffer* out = nullptr;
    EXPECT_EQ(codec->read(out, 3), -1);
    // The next key frame starts keeping again.
    zvtest::writeOne(codec.get(), packets[0].get(), nullptr);
    zvtest::writeOne(codec.get(), packets[1].get(), nullptr);
    // Exactly the key frame and the packet after it: nothing from the overflowed run may be left.
    EXPECT_EQ(codec->mPacketQueue.count(), 2);
}

TEST_F(FFVCodecerTest, CodecerLivesUntilItsLastFrameComesBack) {
    // Consumers may return frames after the player has let go of the codecer. Two frames are held
    // across stop, close and the release of the last reference; both must still be readable, and
    // giving back the first must not destroy what the second relies on.
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    openAndStart();
    std::vector<AVBuffer*> held;
    size_t i = 0;
    while (held.size() < 2 && i < packets.size()) {
        if (codec->write(packets[i].get()) != zvtest::kCodecAgain) ++i;
        AVBuffer* out = nullptr;
        while (held.size() < 2 && codec->read(out, 1) == 0) held.push_back(out);
    }
    ASSERT_EQ(held.size(), 2u);
    codec->stop();
    codec->close();
    codec.reset(); // the frames out keep it alive
    EXPECT_EQ(zvtest::frameOf(held[0])->width, 176);
    held[0]->giveBack();
    EXPECT_EQ(zvtest::frameOf(held[1])->height, 144);
    held[1]->giveBack(); // the last one: the codecer goes with it
}

// Without 25196 the same read call has no packets to offer and falls back to decoding, so a caller
// using kind 3 gets video frames.
TEST_F(FFVCodecerTest, ReadOfKindThreeDecodesWhenTheQueueIsOff) {
    ZV_REQUIRE_MEDIA("codec-h264-annexb.h264");
    load("codec-h264-annexb.h264", kH264);
    openAndStart();
    int frames = 0;
    for (const auto& p : packets) {
        zvtest::writeOne(codec.get(), p.get(), nullptr);
        AVBuffer* out = nullptr;
        while (codec->read(out, 3) == 0) {
            EXPECT_EQ(out->bufType(), kBufferVideo);
            ++frames;
            out->giveBack();
        }
    }
    EXPECT_GT(frames, 0);
    EXPECT_EQ(codec->mPacketQueue.count(), 0);
}

// ------------------------------------------------- concurrency

enum class Release { kStop, kSignal, kGiveBack };

class FFVCodecerConcurrency : public FFVCodecerTest, public ::testing::WithParamInterface<Release> {};

// The pool has a single buffer and the test holds it, so the reader thread must block. Each case
// then frees it in another way: returning the buffer lets the read succeed, while a stop or a
// signal makes it fail with -1 and no buffer.
TEST_P(FFVCodecerConcurrency, ReadBlockedOnAnEmptyPoolReturns) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    load("codec-h264-bframes.mp4", kH264);
    // Has to be set before open, which sizes the pool.
    parent.setInt(171, 1);
    // One decoder thread: FFmpeg's frame threads hand buffers over through
    // atomics of the uninstrumented library, which ThreadSanitizer reports.
    parent.config->setIntValue(42872, 1);
    openAndStart();
    AVBuffer* held = nullptr;
    size_t next = 0;
    while (!held && next < packets.size()) {
        ASSERT_EQ(zvtest::writeOne(codec.get(), packets[next++].get(), nullptr), 0);
        AVBuffer* out = nullptr;
        if (codec->read(out, 1) == 0) held = out;
    }
    ASSERT_NE(held, nullptr);
    // More input, so that the next read has a frame and waits for a buffer.
    std::atomic<int> result{-100};
    std::atomic<AVBuffer*> got{nullptr};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // Feeds packets until the decoder takes no more, so a picture is certainly ready and only
        // the missing buffer can hold the read. From the start of the thread on, next belongs to
        // it alone.
        for (; next < packets.size(); ++next) {
            const int w = codec->write(packets[next].get());
            if (w == zvtest::kCodecAgain) break;
        }
        AVBuffer* out = nullptr;
        result = codec->read(out, 1);
        got = out;
        // Set last, so when the main thread sees it, the result and the buffer are already stored.
        done = true;
    });
    while (codec->mFramePool.waiters() == 0 && !done) std::this_thread::yield();
    // The read came back without waiting. The thread is joined before FAIL returns, because
    // destroying a joinable std::thread ends the program, and both buffers go back first.
    if (done) {
        reader.join();
        if (got.load()) got.load()->giveBack();
        held->giveBack();
        FAIL() << "the read did not wait: " << result.load();
    }
    switch (GetParam()) {
    case Release::kStop:
        codec->stop();
        break;
    case Release::kSignal: {
        AVCtlPack1 signal(33, 410, 1);
        codec->checkBuffer(&signal);
        break;
    }
    case Release::kGiveBack:
        held->giveBack();
        // Cleared so that the pointer is not used again after its return.
        held = nullptr;
        break;
    }
    reader.join();
    if (GetParam() == Release::kGiveBack) {
        EXPECT_EQ(result.load(), 0);
        ASSERT_NE(got.load(), nullptr);
        got.load()->giveBack();
    } else {
        EXPECT_EQ(result.load(), -1);
        EXPECT_EQ(got.load(), nullptr);
        // In these two cases the frame was out the whole time and is returned only now, after the
        // stop or signal.
        held->giveBack();
    }
    if (GetParam() == Release::kSignal) {
        // The signal also moves the codecer to state 5, which only this case checks.
        EXPECT_EQ(codec->getState(), 5);
    }
}

INSTANTIATE_TEST_SUITE_P(Releases, FFVCodecerConcurrency,
                         ::testing::Values(Release::kStop, Release::kSignal, Release::kGiveBack));

}  // namespace
