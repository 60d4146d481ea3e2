/*
 * Reads real media through the demuxer and compares the packets with a reference list, then steers
 * it with control buffers sent to write(): seeks, interrupts, frame information and closing the
 * I/O. A read takes a buffer from the video or audio pool, fills it and lends it to the caller,
 * who must give it back before the demuxer can use it again. Many tests run with both pool
 * flavours, since both must behave alike from outside. The last two tests use threads: one stops a
 * read that waits for a buffer, the other returns buffers from two consumers while reading goes
 * on.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/error.h>
#include <libavutil/pixfmt.h>
}

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVParameter.h"
#include "player/demux/FFDemuxer.h"
#include "player/formats/FFmpegConvert.h"
#include "tests/core/LogCapture.h"
#include "tests/demux/DemuxReadSupport.h"
#include "tests/demux/DemuxTestParent.h"
#include "tests/support/TestMedia.h"

namespace {

using com::xq::zvm::AudioParameter;
using com::xq::zvm::AVBuffer;
using com::xq::zvm::AVCtl64Pack2;
using com::xq::zvm::AVCtlPack0;
using com::xq::zvm::AVCtlPack2;
using com::xq::zvm::Light;
using com::xq::zvm::VideoParameter;
using com::xq::zvm::ffmpeg::FFmpegConvert;
using com::xq::zvm::player::FFDemuxer;
using com::xq::zvm::player::FFPktBuffer;
using zvtest::PacketFacts;

// No packet this time, but not the end either: the loops below simply call read() again.
constexpr int kAgain = FFDemuxer::kReadAgain;
constexpr int kEnd = FFDemuxer::kEndOfInput;

// Looks for a part of a line, because a captured line can hold more than the message itself.
bool containsLine(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

class FFDemuxerReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP leaves SetUp() early, and the test body is then not run.
        if (!zvtest::mediaReady("demux-gop2s-9s.mp4")) GTEST_SKIP() << "test media missing (run through ctest)";
        parent.ints[174] = 8;             // video pool
        parent.ints[174 | (1 << 16)] = 8; // audio pool
    }

    // Uses EXPECT because ASSERT needs a function that returns void. A failed open is therefore
    // reported, but the test goes on with the demuxer it gets.
    Light<FFDemuxer> started(const std::string& media) {
        auto demuxer = parent.makeDemuxer(zvtest::mediaPath(media));
        EXPECT_EQ(demuxer->open(), 0);
        EXPECT_EQ(demuxer->start(), 0);
        return demuxer;
    }

    // The next packet (results 4 skipped), given back; its read result in `result`.
    static PacketFacts next(FFDemuxer& demuxer, int& result) {
        // The bound turns an endless run of "read again" into an empty result instead of a hang.
        for (int i = 0; i < 1000; ++i) {
            AVBuffer* buffer = nullptr;
            result = demuxer.read(buffer, 0);
            if (buffer) {
                // The facts must be taken before giveBack(): after that the pool may lend the
                // buffer out again with another packet.
                const PacketFacts facts = zvtest::factsOf(buffer);
                buffer->giveBack();
                return facts;
            }
            // The end or an error leaves the loop with empty facts, so the caller has to look at
            // `result` to tell this from a packet.
            if (result != kAgain && result != 0) break;
        }
        return PacketFacts{};
    }

    zvtest::DemuxTestParent parent;
};

TEST_F(FFDemuxerReadTest, PacketsMatchFFmpegInMillisecondsAndMoveWithoutCopies) {
    const std::string path = zvtest::mediaPath("h264-aac-2s.mp4");
    const std::vector<PacketFacts> expected = zvtest::referencePackets(path);
    // Guards against an empty or very short reference, with which the comparisons below would
    // prove little.
    ASSERT_GT(expected.size(), 50u);
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked pools" : "simple pools");
        // The flavour is chosen before the demuxer exists, so that its pools are created with it.
        zvtest::PoolFlavour flavour(chunked);
        auto demuxer = started("h264-aac-2s.mp4");
        std::vector<PacketFacts> got;
        std::set<long> packets; // AVPacket records seen in buffers
        int result = 0;
        for (int i = 0; i < 10000; ++i) {
            AVBuffer* buffer = nullptr;
            result = demuxer->read(buffer, 0);
            if (result == kAgain) continue;
            if (result != 0) break;
            ASSERT_NE(buffer, nullptr);
            const PacketFacts f = zvtest::factsOf(buffer);
            got.push_back(f);
            // Key 79 is the address of the AVPacket in the buffer. Collecting the addresses in a
            // set counts how many different packets are in use over the whole read.
            packets.insert(buffer->getPtrValue(79));
            EXPECT_EQ(buffer->bufType(), 3);
            // The demuxer is the buffer's recycler, so giveBack() returns it there.
            EXPECT_EQ(buffer->getRecycle(), static_cast<com::xq::zvm::AVRecycle*>(demuxer.get()));
            if (f.slot == 0) {
                // The two defaults differ, -7 and -1, so a missing key and a failed conversion
                // cannot pass as equal.
                EXPECT_EQ(buffer->getIntValue(5, -7), FFmpegConvert::convertFFCodecIDToZV(AV_CODEC_ID_H264, -1));
                EXPECT_EQ(buffer->getIntValue(34, -7), FFmpegConvert::convertFFPixToZV(AV_PIX_FMT_YUV420P, -1));
            } else {
                EXPECT_EQ(buffer->getIntValue(5, -7), FFmpegConvert::convertFFCodecIDToZV(AV_CODEC_ID_AAC, -1));
            }
            // Returned at once, so one buffer per pool is enough. With the packet being read into,
            // that makes the three packet addresses allowed below.
            buffer->giveBack();
        }
        EXPECT_EQ(result, kEnd);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].slot, expected[i].slot);
            EXPECT_EQ(got[i].stream, expected[i].stream);
            EXPECT_EQ(got[i].pts, expected[i].pts);
            EXPECT_EQ(got[i].dts, expected[i].dts);
            EXPECT_EQ(got[i].pos, expected[i].pos);
            EXPECT_EQ(got[i].size, expected[i].size);
            // The reference may have no duration for a packet. The demuxer must still give one
            // above 0, which the check after this one demands.
            if (expected[i].duration > 0) {
                EXPECT_EQ(got[i].duration, expected[i].duration);
            }
            EXPECT_GT(got[i].duration, 0);
        }
        // Packets are swapped between the read packet and the buffers of the
        // two pools, never allocated per packet.
        EXPECT_LE(packets.size(), 3u);
        AVBuffer* none = nullptr;
        EXPECT_EQ(demuxer->read(none, 0), kEnd); // stays at the end
        EXPECT_EQ(none, nullptr);
        demuxer->stop();
        demuxer->close();
    }
}

// A video packet without a pts takes its dts as its time and is marked
// (key 669) so that the decoder is not told that time; packets that carry a
// pts, and sound, are not marked.
TEST_F(FFDemuxerReadTest, VideoPacketsWithoutPtsAreMarked) {
    for (const char* media : {"demux-bframes.avi", "h264-aac-2s.mp4"}) {
        SCOPED_TRACE(media);
        ASSERT_TRUE(zvtest::mediaReady(media)) << "missing test media " << zvtest::mediaPath(media);
        const std::vector<PacketFacts> expected = zvtest::referencePackets(zvtest::mediaPath(media));
        auto demuxer = started(media);
        // Counts the packets compared so far. It is raised as the reference entry is fetched, so
        // the messages number packets from 1.
        size_t at = 0;
        size_t marked = 0;
        int result = 0;
        for (int i = 0; i < 10000 && at < expected.size(); ++i) {
            AVBuffer* buffer = nullptr;
            result = demuxer->read(buffer, 0);
            if (result == kAgain) continue;
            if (result != 0) break;
            ASSERT_NE(buffer, nullptr);
            const PacketFacts f = zvtest::factsOf(buffer);
            const PacketFacts& e = expected[at++];
            ASSERT_EQ(f.slot, e.slot) << "packet " << at;
            // Only video without a pts of its own gets the mark; an audio packet expects 0 even
            // when its pts is missing.
            const bool standIn = e.slot == 0 && e.rawPts == AV_NOPTS_VALUE;
            EXPECT_EQ(buffer->getIntValue(669, -1), standIn ? 1 : 0) << "packet " << at;
            if (standIn) {
                EXPECT_EQ(f.pts, f.dts) << "packet " << at;
                ++marked;
            }
            buffer->giveBack();
        }
        EXPECT_EQ(at, expected.size());
        // The AVI must produce at least one marked packet, or the test would not have reached the
        // case; the MP4 must produce none.
        if (std::string(media).find(".avi") != std::string::npos) {
            EXPECT_GT(marked, 0u);
        } else {
            EXPECT_EQ(marked, 0u);
        }
        demuxer->stop();
        demuxer->close();
    }
}

TEST_F(FFDemuxerReadTest, TimesStartAtTheInputStartAndSeekZeroIsCalibrated) {
    zvtest::LogCapture capture(zvtest::LogCapture::kOutputOn);
    auto demuxer = started("demux-offset.mp4");
    const std::vector<PacketFacts> expected = zvtest::referencePackets(zvtest::mediaPath("demux-offset.mp4"));
    ASSERT_FALSE(expected.empty());
    int result = 0;
    const PacketFacts first = next(*demuxer, result);
    EXPECT_EQ(first.pts, expected[0].pts);
    // The input starts at 1.2 s, but the first time must be near 0: up to 30 ms is allowed.
    EXPECT_LE(first.pts, 30); // 1.2 s of offset taken off

    // Stream parameters start at 1200 ms: a seek to 0 goes to 1200000 us.
    EXPECT_EQ(demuxer->getCalibrationSeekTimeOriginal(0), 1200000);
    // The start is added and the sum turned into microseconds: (500 + 1200) * 1000 = 1700000.
    EXPECT_EQ(demuxer->getCalibrationSeekTimeOriginal(500), 1700000);
    // Moves past the first packet, so that the seek really has to go back.
    next(*demuxer, result);
    // Throws away what was logged so far, so that the line found below can only come from the
    // seek.
    capture.take();
    // The value under key 113 is the target in milliseconds, counted from the input's start and
    // not in the stream's own time.
    AVCtl64Pack2 seek(1, 113, 0, 353, 0);
    EXPECT_EQ(demuxer->write(&seek), 0);
    // The window reaches from one microsecond below the target up to the target, so the seek may
    // not land after it.
    EXPECT_TRUE(containsLine(capture.take(), "seek_min:1199999,seek time:1200000,seek_max:1200000,ret:0"));
    const PacketFacts again = next(*demuxer, result);
    // The same byte position shows that the very first packet came back, not just one with the
    // same time.
    EXPECT_EQ(again.pos, expected[0].pos);
    EXPECT_EQ(again.pts, expected[0].pts);
}

TEST_F(FFDemuxerReadTest, SeekNowOrAtTheNextRead) {
    for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "immediate");
        zvtest::LogCapture capture(zvtest::LogCapture::kOutputOn);
        // Parent key 558 chooses between the two ways. It is set before the demuxer is made, and
        // the expectations below are the same for both.
        parent.ints[558] = deferred ? 1 : 0;
        auto demuxer = started("demux-gop2s-9s.mp4");
        int result = 0;
        EXPECT_EQ(next(*demuxer, result).pts, 0);
        capture.take();
        AVCtl64Pack2 seek(1, 113, 5000, 353, 0);
        EXPECT_EQ(demuxer->write(&seek), 0);
        const auto lines = capture.take();
        // The line has to be there as soon as write() returns, in the deferred case too.
        EXPECT_TRUE(containsLine(lines, std::string("seek_min:4999999,seek time:5000000,seek_max:5000000,ret:0")));
        // Backward to the key frame at 4 s, however the seek was carried out.
        const PacketFacts f = next(*demuxer, result);
        EXPECT_EQ(result, 0);
        // With key frames two seconds apart, a target of 5000 ms lands on 4000. The next frame at
        // 25 per second follows 40 ms later, at 4040.
        EXPECT_EQ(f.pts, 4000);
        EXPECT_TRUE(f.flags & AV_PKT_FLAG_KEY);
        EXPECT_EQ(next(*demuxer, result).pts, 4040);
        demuxer->close();
    }
}

TEST_F(FFDemuxerReadTest, CutInputEndsWithoutACrash) {
    for (const char* media : {"demux-faststart-cut.mp4", "demux-hls-segment.ts"}) {
        SCOPED_TRACE(media);
        std::string cut = zvtest::mediaPath(media);
        std::string temp;
        if (std::string(media).find(".ts") != std::string::npos) {
            // A transport stream cut in the middle of a packet.
            std::ifstream in(cut, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The process id in the name keeps test programs that run at the same time from using
            // the same file.
            temp = ::testing::TempDir() + "zv-cut-" + std::to_string(::getpid()) + ".ts";
            // Transport stream packets are 188 bytes. In a file of whole packets, half the size
            // falls on a packet border or 94 bytes past one, so 77 more bytes end at offset 77 or
            // 171, inside a packet either way. The temporary stream is closed at the end of the
            // statement, so the file is complete before it is opened.
            std::ofstream(temp, std::ios::binary) << bytes.substr(0, bytes.size() / 2 + 77);
            cut = temp;
        }
        auto demuxer = parent.makeDemuxer(cut);
        ASSERT_EQ(demuxer->open(), 0);
        ASSERT_EQ(demuxer->start(), 0);
        int result = 0;
        const auto packets = zvtest::readPackets(*demuxer, 100000, result);
        EXPECT_FALSE(packets.empty());
        // A cut file may end as a normal end or as an error; both are accepted, as long as some
        // packets came before.
        EXPECT_TRUE(result == kEnd || result < 0) << result;
        demuxer->close();
        if (!temp.empty()) std::remove(temp.c_str());
    }
}

TEST_F(FFDemuxerReadTest, RequestFormCopiesAStreamParameter) {
    auto demuxer = started("h264-aac-2s.mp4");
    AudioParameter audio;
    // With a buffer passed in, read() takes it as a request instead of lending a packet. Key 2
    // names the media type wanted, 1 for audio, and the demuxer fills in the parameters of that
    // stream.
    audio.setIntValue(2, 1);
    // read() takes the pointer by reference, so it needs a variable of the base type and not the
    // address itself.
    AVBuffer* request = &audio;
    EXPECT_EQ(demuxer->read(request, 0), 0);
    EXPECT_EQ(audio.getIntValue(65, -1), 44100);
    EXPECT_EQ(audio.getIntValue(3, -1), demuxer->streamIndex(1));

    VideoParameter video;
    request = &video;
    EXPECT_EQ(demuxer->read(request, 0), 0); // key 2 of a video parameter is 0
    EXPECT_EQ(video.getIntValue(15, -1), 320);

    // A request for type 5 and a control with another code both return 0: they are accepted, not
    // treated as errors.
    AVCtlPack2 otherType(14, 2, 5, 0, 0);
    request = &otherType;
    EXPECT_EQ(demuxer->read(request, 0), 0);
    AVCtlPack0 otherCode(7);
    request = &otherCode;
    EXPECT_EQ(demuxer->read(request, 0), 0);

    auto audioOnly = started("demux-audio.flac");
    // The type is valid, but this input has only sound, so the request fails with -1.
    VideoParameter missing;
    request = &missing;
    EXPECT_EQ(audioOnly->read(request, 0), -1);
}

TEST_F(FFDemuxerReadTest, WritesThatAreRefused) {
    // Before open() there is no format context, so seeks, writes and reads all return -1 without
    // touching the caller's null pointer.
    auto unopened = parent.makeDemuxer(zvtest::mediaPath("h264-aac-2s.mp4"));
    AVCtl64Pack2 seek(1, 113, 0, 353, 0);
    EXPECT_EQ(unopened->write(&seek), -1); // no context
    EXPECT_EQ(unopened->seek(0, 0), -1);
    EXPECT_EQ(unopened->write(nullptr), -1);
    AVBuffer* none = nullptr;
    EXPECT_EQ(unopened->read(none, 0), -1);

    auto demuxer = started("h264-aac-2s.mp4");
    FFPktBuffer packet;          // not a control buffer
    AVCtlPack0 pause(3);         // not a demuxer control
    AVCtlPack0 unknown(99);
    AVCtlPack0 continueRead(36); // parent key 376 not set
    for (AVBuffer* control : std::initializer_list<AVBuffer*>{&packet, &pause, &unknown, &continueRead}) {
        EXPECT_EQ(demuxer->write(control), -1);
    }
    // The control refused a moment ago now succeeds: the parent is asked when the control arrives,
    // so the setting can change while the demuxer runs.
    parent.ints[376] = 1;
    EXPECT_EQ(demuxer->write(&continueRead), 0);

    // Radio mode reaches the input format's private options.
    com::xq::zvm::AVCtl64Pack2 radio(31, 360, 1, 0, 0);
    EXPECT_EQ(demuxer->write(&radio), 0);

    // Stop and close the I/O: nothing left to seek or read.
    AVCtlPack0 closeIo(62);
    // Closing the I/O cannot be undone by the controls that follow. Even the radio control,
    // accepted just before, is now refused.
    EXPECT_EQ(demuxer->write(&closeIo), 0);
    EXPECT_EQ(demuxer->write(&seek), -1);
    EXPECT_EQ(demuxer->read(none, 0), -1);
    EXPECT_EQ(demuxer->write(&radio), -1);
}

TEST_F(FFDemuxerReadTest, FrameInformationResizesThePools) {
    parent.ints[65] = 48000;            // the sample rate the reader stage answers
    // Together with the sample rate this sets the audio capacity: 48000 / 1024 = 46.875 frames per
    // second, times 2 seconds is 93.75, cut to 93.
    parent.ints[274 | (1 << 16)] = 2;   // seconds of audio to keep
    struct Case {
        int mediaType;
        // 0 means that the frame size is not known.
        int samplesPerFrame;
        int videoCapacity;
        int audioCapacity;
    };
    const Case cases[] = {
        {1, 1024, 8, 93}, // 46.875 frames per second x 2
        {1, 10, 8, 8},    // 4800 frames per second: too many, nothing changes
        {1, 0, 8, 86},    // unknown frame size: 43 frames per second
        {0, 0, 20, 8},    // video: parent key 174
        {2, 0, 8, 8},     // any other type: nothing
    };
    for (const bool chunked : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(chunked ? "chunked " : "simple ") + std::to_string(c.mediaType) + "/" +
                         std::to_string(c.samplesPerFrame));
            zvtest::PoolFlavour flavour(chunked);
            // The count is 8 while the demuxer starts and 20 afterwards. A video capacity of 20
            // can therefore only come from the control, and 8 shows that the pool was left alone.
            parent.ints[174] = 8;
            auto demuxer = started("h264-aac-2s.mp4");
            parent.ints[174] = 20;
            AVCtlPack2 info(7, 2, c.mediaType, 53, c.samplesPerFrame);
            // The control succeeds even when it changes nothing, so the capacities below are what
            // tells the cases apart.
            EXPECT_EQ(demuxer->write(&info), 0);
            // Nothing has been read yet, so all buffers are in their pools and key 156 shows the
            // full capacity.
            EXPECT_EQ(demuxer->getIntValue(156, -1), c.videoCapacity);
            EXPECT_EQ(demuxer->getIntValue(156 | (1 << 16), -1), c.audioCapacity);
            demuxer->close();
        }
    }
}

TEST_F(FFDemuxerReadTest, InterruptedReadsWaitUntilASeek) {
    // Interrupts are only taken when this key is set; the next test covers the refusal.
    parent.ints[25141] = 1;
    auto demuxer = started("demux-gop2s-9s.mp4");
    AVCtlPack2 interrupt(28, 348, 1, 115, 0);
    ASSERT_EQ(demuxer->write(&interrupt), 0);
    // What the input already buffered still comes; then nothing, not an end.
    int result = 0;
    int agains = 0;
    // Twenty "read again" results end the loop. The limit of 2000 keeps it from running on if the
    // interrupt never takes hold.
    for (int i = 0; i < 2000 && agains < 20; ++i) {
        AVBuffer* buffer = nullptr;
        result = demuxer->read(buffer, 0);
        if (buffer) buffer->giveBack();
        if (result == kAgain) {
            ++agains;
        } else {
            // Once the interrupt shows, it must last: a packet or an end after the first "read
            // again" fails here.
            ASSERT_EQ(agains, 0) << "a packet after the interrupt took hold";
            ASSERT_EQ(result, 0);
        }
    }
    EXPECT_EQ(agains, 20);
    // The seek also lifts the interrupt, so reading goes on from the new place without another
    // control.
    AVCtl64Pack2 seek(1, 113, 2000, 353, 0);
    ASSERT_EQ(demuxer->write(&seek), 0);
    const PacketFacts f = next(*demuxer, result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(f.pts, 2000);
    int last = 0;
    const auto rest = zvtest::readPackets(*demuxer, 100000, last);
    EXPECT_EQ(last, kEnd);
    // The frame at 2000 ms was already taken. From 2040 to 8960 in steps of 40 there are 6920 / 40
    // + 1 = 174 frames, so the interrupt lost none.
    EXPECT_EQ(rest.size(), 174u); // 2.04 s .. 8.96 s at 25 frames per second
}

TEST_F(FFDemuxerReadTest, InterruptsAreRefusedUnlessEnabledForTheInput) {
    AVCtlPack2 interrupt(28, 348, 1, 115, 0);
    {
        auto demuxer = started("demux-gop2s-9s.mp4"); // key 25141 not set
        EXPECT_EQ(demuxer->write(&interrupt), -1);
    }
    // HLS, with or without configuration 42153.
    const std::string playlist = ::testing::TempDir() + "zv-demux-" + std::to_string(::getpid()) + ".m3u8";
    // A playlist with a single segment and an end tag, so it is a finished list and not a live
    // one.
    std::ofstream(playlist) << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n"
                            << zvtest::mediaPath("demux-hls-segment.ts") << "\n#EXT-X-ENDLIST\n";
    parent.ints[25141] = 1;
    for (const int config42153 : {0, 1}) {
        parent.config->setIntValue(42153, config42153);
        auto demuxer = parent.makeDemuxer(playlist);
        ASSERT_EQ(demuxer->open(), 0);
        ASSERT_EQ(demuxer->start(), 0);
        EXPECT_EQ(demuxer->formatType(), 4);
        // For HLS the interrupt is refused although key 25141 is set, whatever the configuration
        // says.
        EXPECT_EQ(demuxer->write(&interrupt), -1) << config42153;
        int result = 0;
        // A refused interrupt must not leave the demuxer halted, so packets still have to come.
        EXPECT_FALSE(zvtest::readPackets(*demuxer, 5, result).empty()); // reads on
        demuxer->close();
    }
    std::remove(playlist.c_str());
}

TEST_F(FFDemuxerReadTest, PoolGrowsWithKey25250InsteadOfWaiting) {
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked pools" : "simple pools");
        zvtest::PoolFlavour flavour(chunked);
        // Two buffers against five reads with nothing given back: the third read would have to
        // wait if key 25250 did not let the pool grow.
        parent.ints[174] = 2;
        parent.ints[25250] = 1;
        auto demuxer = started("demux-gop2s-9s.mp4");
        std::vector<AVBuffer*> held;
        for (int i = 0; i < 5; ++i) {
            AVBuffer* buffer = nullptr;
            ASSERT_EQ(demuxer->read(buffer, 0), 0);
            ASSERT_NE(buffer, nullptr);
            held.push_back(buffer);
        }
        // Key 156 counts the buffers lying in the pool, not those lent out, so it is 0 while all
        // five are held.
        EXPECT_EQ(demuxer->getIntValue(156, -1), 0);
        for (AVBuffer* buffer : held) buffer->giveBack();
        // The simple pool keeps what came back; the chunked one keeps its capacity.
        EXPECT_EQ(demuxer->getIntValue(156, -1), chunked ? 2 : 5);
        demuxer->close();
    }
}

// ---------------------------------------------------------------- threads

TEST(FFDemuxerReadConcurrencyTest, ReadWaitingForABufferIsReleasedByStop) {
    if (!zvtest::mediaReady("demux-gop2s-9s.mp4")) GTEST_SKIP() << "test media missing (run through ctest)";
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked pools" : "simple pools");
        zvtest::PoolFlavour flavour(chunked);
        zvtest::DemuxTestParent parent;
        // Two buffers, both taken below, leave the pool empty, so the third read has to wait.
        parent.ints[174] = 2;
        auto demuxer = parent.makeDemuxer(zvtest::mediaPath("demux-gop2s-9s.mp4"));
        ASSERT_EQ(demuxer->open(), 0);
        ASSERT_EQ(demuxer->start(), 0);
        std::vector<AVBuffer*> held(2, nullptr);
        ASSERT_EQ(demuxer->read(held[0], 0), 0);
        ASSERT_EQ(demuxer->read(held[1], 0), 0);

        // Starts at 1, which is neither the success 0 nor the -1 expected after stop(), so an
        // unchanged 1 means that the read has not returned.
        std::atomic<int> result{1};
        AVBuffer* third = nullptr;
        std::thread reader([&] { result = demuxer->read(third, 0); });
        // A taker waits on the empty video pool.
        for (int i = 0; i < 30000 && demuxer->getIntValue(261, -1) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(demuxer->getIntValue(261, -1), 0);
        EXPECT_EQ(result.load(), 1);
        demuxer->stop();
        // `third` is a plain pointer written by the other thread, so it may only be looked at
        // after the join.
        reader.join();
        EXPECT_EQ(result.load(), -1);
        EXPECT_EQ(third, nullptr);
        // Buffers can still come back after stop(), and they do so before close().
        for (AVBuffer* buffer : held) buffer->giveBack();
        demuxer->close();
    }
}

TEST(FFDemuxerReadConcurrencyTest, BuffersComeBackFromOtherThreadsWhileReading) {
    if (!zvtest::mediaReady("h264-aac-2s.mp4")) GTEST_SKIP() << "test media missing (run through ctest)";
    const std::string path = zvtest::mediaPath("h264-aac-2s.mp4");
    const size_t expected = zvtest::referencePackets(path).size();
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked pools" : "simple pools");
        zvtest::PoolFlavour flavour(chunked);
        zvtest::DemuxTestParent parent;
        // Three buffers per pool are far fewer than the packets, so reading can only finish if the
        // consumers keep returning them.
        parent.ints[174] = 3;
        parent.ints[174 | (1 << 16)] = 3;
        auto demuxer = parent.makeDemuxer(path);
        ASSERT_EQ(demuxer->open(), 0);
        ASSERT_EQ(demuxer->start(), 0);

        // Guards the queue and the `done` flag, which the reading thread and both consumers share.
        std::mutex mutex;
        std::condition_variable cond;
        std::deque<AVBuffer*> handed;
        bool done = false;
        std::atomic<size_t> returned{0};
        const auto consumer = [&] {
            for (;;) {
                AVBuffer* buffer = nullptr;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    cond.wait(lock, [&] { return done || !handed.empty(); });
                    // A consumer leaves only when the queue is empty after `done`, so buffers
                    // still queued at the end are returned first.
                    if (handed.empty()) return;
                    buffer = handed.front();
                    handed.pop_front();
                }
                EXPECT_GT(buffer->getSize(), 0u);
                // Outside the lock, so the reader can queue the next buffer while this one goes
                // back to its pool.
                buffer->giveBack();
                ++returned;
            }
        };
        std::thread first(consumer);
        std::thread second(consumer);
        size_t read = 0;
        int result = 0;
        for (int i = 0; i < 100000; ++i) {
            AVBuffer* buffer = nullptr;
            result = demuxer->read(buffer, 0);
            if (buffer) {
                ++read;
                std::lock_guard<std::mutex> lock(mutex);
                handed.push_back(buffer);
                cond.notify_one();
            } else if (result != kAgain) {
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the lock, so that a consumer cannot check the flag and then miss the
            // wake-up. Both may be waiting, hence notify_all.
            done = true;
            cond.notify_all();
        }
        first.join();
        second.join();
        EXPECT_EQ(result, kEnd);
        EXPECT_EQ(read, expected);
        // As many returned as read, and both equal to the reference: no packet was lost or handed
        // out twice.
        EXPECT_EQ(returned.load(), expected);
        // Both consumers have finished, so each pool must hold its three buffers again.
        EXPECT_EQ(demuxer->getIntValue(156, -1), 3);
        EXPECT_EQ(demuxer->getIntValue(156 | (1 << 16), -1), 3);
        demuxer->stop();
        demuxer->close();
    }
}

} // namespace
