/*
 * Plays a file with two audio tracks and checks that the demuxer queues both, hands out one, and
 * can change to the other while reading. A switch is a request through key 933 that the next read
 * carries out, announcing it with a control buffer; key 112 trims the queues by time and key 111
 * moves the read time of a pending switch. The fixture runs its tests with both kinds of buffer
 * pool. A last test trims and switches from a second thread while the first one reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVParameter.h"
#include "player/demux/FFDemuxer.h"
#include "tests/core/LogCapture.h"
#include "tests/demux/DemuxReadSupport.h"
#include "tests/demux/DemuxTestParent.h"
#include "tests/support/TestMedia.h"

namespace {

using com::xq::zvm::AVBuffer;
using com::xq::zvm::Light;
using com::xq::zvm::player::FFDemuxer;
using zvtest::PacketFacts;

constexpr int kAgain = FFDemuxer::kReadAgain;
constexpr int kEnd = FFDemuxer::kEndOfInput;

// The two-track file: video 0, audio tracks 1 and 2.
class FFDemuxerMultiAudioTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!zvtest::mediaReady("demux-two-audio.mkv")) GTEST_SKIP() << "test media missing (run through ctest)";
        // Key 42017 turns multi-audio on. It must be set before open and start, which is why
        // started() makes the demuxer only after this.
        parent.ints[42017] = 1;
        parent.ints[174] = 16;
        parent.ints[174 | (1 << 16)] = 200; // room for every queued audio packet
    }

    Light<FFDemuxer> started() {
        // The checks in this function are EXPECT and not ASSERT, because a fatal assertion can be
        // used only in a function returning void.
        auto demuxer = parent.makeDemuxer(zvtest::mediaPath("demux-two-audio.mkv"));
        EXPECT_EQ(demuxer->open(), 0);
        EXPECT_EQ(demuxer->start(), 0);
        return demuxer;
    }

    // Reads until `audio` audio packets came out (or the end); returns them all.
    static std::vector<PacketFacts> readAudio(FFDemuxer& demuxer, size_t audio, int& last) {
        std::vector<PacketFacts> packets;
        size_t count = 0;
        // Video packets are collected too but not counted. The buffer is looked at before the
        // result, since a read may return kAgain together with a buffer, as the one announcing a
        // switch does. The limit of 10000 reads stops a demuxer that answers kAgain for ever.
        for (int i = 0; i < 10000 && count < audio; ++i) {
            AVBuffer* buffer = nullptr;
            last = demuxer.read(buffer, 0);
            if (buffer) {
                packets.push_back(zvtest::factsOf(buffer));
                if (packets.back().slot == 1) ++count;
                buffer->giveBack();
            } else if (last != kAgain) {
                break;
            }
        }
        return packets;
    }

    // Declared before the parent, so the pool kind is chosen before the parent exists and is kept
    // until after it is destroyed.
    zvtest::PoolFlavour flavour{GetParam()};
    zvtest::DemuxTestParent parent;
};

TEST_P(FFDemuxerMultiAudioTest, SwitchContinuesOnTheNewTrackAfterTheLastTimeHandedOut) {
    auto demuxer = started();
    ASSERT_EQ(demuxer->audioStreamContextCount(), 2u);
    ASSERT_EQ(demuxer->streamIndex(1), 1);
    EXPECT_EQ(demuxer->getIntValue(2, 2), 1); // a context's media type
    // The stream descriptions name every audio track.
    com::xq::zvm::Strong<com::xq::zvm::RefStr> descriptions;
    ASSERT_EQ(demuxer->getStrong(522, descriptions), 0);
    Json::Value streams;
    ASSERT_TRUE(Json::Reader().parse(descriptions->text(), streams));
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[1]["KeyIsStreamIndexSI"].asInt(), 1);
    EXPECT_EQ(streams[2]["KeyIsStreamIndexSI"].asInt(), 2);

    int last = 0;
    const std::vector<PacketFacts> before = readAudio(*demuxer, 10, last);
    // AV_NOPTS_VALUE is the smallest 64-bit integer, so the first real time passes the "greater
    // than" check without a special case.
    int64_t lastAudio = AV_NOPTS_VALUE;
    for (const PacketFacts& f : before) {
        if (f.slot != 1) continue;
        EXPECT_EQ(f.stream, 1); // only the current track comes out
        EXPECT_GT(f.pts, lastAudio);
        lastAudio = f.pts;
    }
    ASSERT_NE(lastAudio, AV_NOPTS_VALUE);

    // This call just records the wish. The following read carries it out and returns kAgain along
    // with a control buffer of type 14 that names the media type, the new stream and its sample
    // rate, so that the receiver can set up again before packets of the new track arrive.
    EXPECT_EQ(demuxer->setIntValue(933, 2), 0);
    AVBuffer* buffer = nullptr;
    EXPECT_EQ(demuxer->read(buffer, 0), kAgain);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->getIntValue(98, -1), 14);
    EXPECT_EQ(buffer->getIntValue(2, -1), 1);
    EXPECT_EQ(buffer->getIntValue(3, -1), 2);
    EXPECT_EQ(buffer->getIntValue(65, -1), 44100);
    buffer->giveBack();
    EXPECT_EQ(demuxer->streamIndex(1), 2);

    const std::vector<PacketFacts> after = readAudio(*demuxer, 1000, last);
    EXPECT_EQ(last, kEnd);
    size_t audio = 0;
    for (const PacketFacts& f : after) {
        if (f.slot != 1) continue;
        ++audio;
        EXPECT_EQ(f.stream, 2);
        // lastAudio still holds the last time of the first track here, so the first packet of the
        // new track also has to lie after it.
        EXPECT_GT(f.pts, lastAudio);
        lastAudio = f.pts;
    }
    // Every later packet of the second track, none lost.
    const auto track2 = zvtest::referencePackets(zvtest::mediaPath("demux-two-audio.mkv"), {2});
    size_t later = 0;
    int64_t switchedAt = AV_NOPTS_VALUE;
    for (const PacketFacts& f : after) {
        if (f.slot == 1) {
            switchedAt = f.pts;
            break;
        }
    }
    // Counts the packets of a plain read of track 2 from the first one handed out onwards. An
    // equal count means that none was dropped while the track was waiting in its queue.
    for (const PacketFacts& f : track2) later += f.pts >= switchedAt ? 1 : 0;
    EXPECT_EQ(audio, later);
    demuxer->stop();
    demuxer->close();
}

TEST_P(FFDemuxerMultiAudioTest, QueuesAreTrimmedByTimeAndTheReadTimeMovesBeforeASwitch) {
    auto demuxer = started();
    int last = 0;
    readAudio(*demuxer, 1000, last); // everything queued, both tracks
    ASSERT_EQ(last, kEnd);
    EXPECT_EQ(demuxer->changeReadPts(111, 0), -1); // no switch pending

    EXPECT_EQ(demuxer->setInt64Value(112, 500), 0); // drop what lies at or before 500 ms
    EXPECT_EQ(demuxer->setIntValue(933, 2), 0);
    // Moving the read time to 0 cannot bring back what the trim removed, so the replay starts just
    // after 500 ms and not at 0. The trim therefore has to come before the replay.
    EXPECT_EQ(demuxer->setInt64Value(111, 0), 0);  // read the new track from the start
    AVBuffer* buffer = nullptr;
    EXPECT_EQ(demuxer->read(buffer, 0), kAgain);
    ASSERT_NE(buffer, nullptr);
    buffer->giveBack();
    const std::vector<PacketFacts> replayed = readAudio(*demuxer, 1000, last);
    ASSERT_FALSE(replayed.empty());
    EXPECT_EQ(replayed.front().stream, 2);
    EXPECT_GT(replayed.front().pts, 500);
    EXPECT_LE(replayed.front().pts, 530); // the first one after 500 ms
    EXPECT_EQ(last, kEnd);

    // A seek empties the queues and reads from the new position.
    AVBuffer* seek = new com::xq::zvm::AVCtl64Pack2(1, 113, 0, 353, 0);
    EXPECT_EQ(demuxer->write(seek), 0);
    seek->giveBack();
    const std::vector<PacketFacts> fromStart = readAudio(*demuxer, 3, last);
    int64_t firstAudio = AV_NOPTS_VALUE;
    for (const PacketFacts& f : fromStart) {
        if (f.slot == 1 && firstAudio == AV_NOPTS_VALUE) firstAudio = f.pts;
    }
    EXPECT_LE(firstAudio, 30);
    demuxer->close();
}

TEST_P(FFDemuxerMultiAudioTest, SwitchesThatAreRefused) {
    zvtest::LogCapture capture(zvtest::LogCapture::kOutputOn);
    auto demuxer = started();
    EXPECT_EQ(demuxer->setIntValue(933, 1), -1); // the current track
    EXPECT_EQ(demuxer->setIntValue(933, 0), -1); // the video stream
    EXPECT_EQ(demuxer->setIntValue(933, 9), -1); // no such stream
    EXPECT_EQ(demuxer->setIntValue(933, 2), 0);
    // The first request stays pending because no read has come in between, and a second one is
    // refused until then. The read time may still be changed during that wait.
    EXPECT_EQ(demuxer->setIntValue(933, 2), -1); // already pending
    EXPECT_EQ(demuxer->changeReadPts(111, 100), 0);
    demuxer->close();
    EXPECT_EQ(demuxer->audioStreamContextCount(), 0u);

    // Multi-audio off: the second track is not even read.
    parent.ints[42017] = 0;
    auto single = started();
    // Throws away the lines logged so far, so that the search below finds only what the refused
    // switch logs.
    capture.take();
    EXPECT_EQ(single->setIntValue(933, 2), -1);
    bool logged = false;
    for (const std::string& line : capture.take()) logged = logged || line.find("not enable multi audio stream") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(single->setInt64Value(112, 500), 0); // nothing to trim
    EXPECT_EQ(single->audioStreamContextCount(), 0u);
    EXPECT_EQ(single->getIntValue(2, 2), -1);
}

// With a single audio track the demuxer clears the setting at the parent as well, so key 42017
// reads 0 after having been set to 1. Reading goes on as in a plain file.
TEST_P(FFDemuxerMultiAudioTest, OneAudioTrackTurnsMultiAudioOff) {
    if (!zvtest::mediaReady("h264-aac-2s.mp4")) GTEST_SKIP() << "test media missing (run through ctest)";
    zvtest::LogCapture capture(zvtest::LogCapture::kOutputOn);
    auto demuxer = parent.makeDemuxer(zvtest::mediaPath("h264-aac-2s.mp4"));
    ASSERT_EQ(demuxer->open(), 0);
    ASSERT_EQ(demuxer->start(), 0);
    EXPECT_EQ(demuxer->audioStreamContextCount(), 0u);
    EXPECT_EQ(parent.getIntValue(42017, -1), 0);
    bool logged = false;
    for (const std::string& line : capture.take()) logged = logged || line.find("only 1 audio track, disable multi Audio Track") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(demuxer->setIntValue(933, 2), -1);
    int last = 0;
    EXPECT_FALSE(zvtest::readPackets(*demuxer, 20, last).empty());
}

// The reader and a second thread work on one demuxer at the same time. With room for just 8 audio
// packets, the reader can reach the end only if the other thread keeps trimming.
TEST(FFDemuxerMultiAudioConcurrencyTest, QueuesTrimmedWhileReading) {
    if (!zvtest::mediaReady("demux-two-audio.mkv")) GTEST_SKIP() << "test media missing (run through ctest)";
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked pools" : "simple pools");
        zvtest::PoolFlavour flavour(chunked);
        zvtest::DemuxTestParent parent;
        parent.ints[42017] = 1;
        parent.ints[174] = 4;
        parent.ints[174 | (1 << 16)] = 8; // small: the queues fill unless trimmed
        auto demuxer = parent.makeDemuxer(zvtest::mediaPath("demux-two-audio.mkv"));
        ASSERT_EQ(demuxer->open(), 0);
        ASSERT_EQ(demuxer->start(), 0);
        std::atomic<int64_t> played{-1};
        std::atomic<bool> done{false};
        // The player trims what it played, and asks for a track switch midway.
        std::thread player([&] {
            bool switched = false;
            while (!done) {
                const int64_t t = played.load();
                demuxer->setInt64Value(112, static_cast<unsigned long long>(t));
                // The flag is set only when the request is accepted, so a refused switch is asked
                // for again on the next turn and an accepted one is not repeated.
                if (!switched && t > 400) switched = demuxer->setIntValue(933, 2) == 0;
                std::this_thread::yield();
            }
        });
        int result = 0;
        int64_t last = AV_NOPTS_VALUE;
        // The limit is high because the reader spins on kAgain while it waits for a trim. Inside
        // the loop the checks are EXPECT: a fatal assertion would return with the thread still
        // joinable, which ends the whole process.
        for (int i = 0; i < 200000; ++i) {
            AVBuffer* buffer = nullptr;
            result = demuxer->read(buffer, 0);
            if (buffer) {
                // The buffer announcing the switch also has media type 1, so the buffer type has
                // to be checked too before its time is read as that of a packet.
                if (buffer->getIntValue(2, -1) == 1 && buffer->bufType() == 3) {
                    const auto pts = static_cast<int64_t>(buffer->getInt64Value(67, 0));
                    EXPECT_GT(pts, last);
                    last = pts;
                    played = pts;
                }
                buffer->giveBack();
            } else if (result != kAgain) {
                break;
            }
        }
        // The thread uses the demuxer until it sees this flag, so it must be joined before stop
        // and close.
        done = true;
        player.join();
        EXPECT_EQ(result, kEnd);
        EXPECT_GT(last, 900);
        demuxer->stop();
        demuxer->close();
    }
}

// Runs the fixture's tests once per pool kind. The lambda names the runs Simple and Chunked in the
// test output in place of bare numbers.
INSTANTIATE_TEST_SUITE_P(Pools, FFDemuxerMultiAudioTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Chunked" : "Simple"; });

} // namespace
