// Codecer replacement while decoding goes on: the software fallback after a
// codecer failure (104) and the second (hardware) codecer beside the
// software one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/codec/CodecTestUtil.h"
#include "tests/codec/DecoderTestUtil.h"

namespace {

using namespace zvtest::dec;
using com::xq::zvm::AVBuffer;
using zvtest::LogCapture;
using zvtest::PacketFile;
using zvtest::PacketList;

// A rig whose factory makes scripted codecers; calls listed in `hardware`
// make hardware ones unless software is forced.
struct SwitchRig : Rig {
    SwitchRig() {
        factory->make = [this](int kind, int flags, int call) {
            const bool hardware = std::count(hardwareCalls.begin(), hardwareCalls.end(), call) != 0 && !(flags & 1);
            auto codec = Light<AVCodecer>::makeNew<ScriptedCodecer>(kind == 0 ? 2 : 203, hardware);
            auto* raw = static_cast<ScriptedCodecer*>(codec.get());
            if (setup) setup(*raw, call);
            codecs.push_back(raw);
            return codec;
        };
    }
    std::vector<int> hardwareCalls;
    std::function<void(ScriptedCodecer&, int)> setup;
    std::vector<ScriptedCodecer*> codecs;
};

// ------------------------------------------------------------- fallback

struct FailureRow {
    const char* name;
    int mediaType;
    bool hardware;        // the failing codecer
    int retryOption;      // 25326
    bool incurable;       // 498 > 0 and the codecer's 382 and 544
    int replacementOpen;  // open result of the replacement codecer
    std::vector<int> errors;
    bool recovered;
};

TEST(DecoderSwitchTest, ACodecerFailureFallsBackOrIsReported) {
    const FailureRow rows[] = {
        {"hardware: falls back", 0, true, 1, false, 0, {}, true},
        {"software video: -499977", 0, false, 1, false, 0, {AVDecoder::kErrVideoDecode}, false},
        {"software audio: -499978", 1, false, 1, false, 0, {AVDecoder::kErrAudioDecode}, false},
        {"hardware without the retry option", 0, true, 0, false, 0, {AVDecoder::kErrVideoDecode}, false},
        {"incurable: -499963", 0, true, 1, true, 0, {AVDecoder::kErrIncurable}, false},
        {"the replacement cannot open", 0, true, 1, false, -5,
         {AVDecoder::kErrCodecOpen, AVDecoder::kErrVideoDecode}, false},
        {"hardware audio: falls back", 1, true, 1, false, 0, {}, true},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        SwitchRig rig;
        const int type = row.mediaType;
        if (row.hardware) rig.hardwareCalls = {0};
        rig.formater->setInt(25326, row.retryOption);
        if (row.incurable) rig.formater->setInt(498, 1);
        rig.setup = [&](ScriptedCodecer& c, int call) {
            if (call == 0) {
                c.failFrom = 3;
                c.keepPackets = true;
                c.hdr = c.failed = row.incurable ? 1 : 0;
            } else {
                c.openResult = row.replacementOpen;
            }
        };
        Strong<AVDecoder> decoder;
        if (type == 0) {
            decoder = rig.make<TestVideoDecoder>();
        } else {
            decoder = rig.make<TestAudioDecoder>();
        }
        ASSERT_EQ(decoder->open(), 0);
        rig.formater->push(type, type == 0 ? static_cast<AVBuffer*>(videoParameter(25, 1))
                                           : static_cast<AVBuffer*>(audioParameter(48000)));
        for (int i = 0; i < 6; ++i) rig.formater->push(type, packet(40 * i, 0, i == 0 || i == 4));
        rig.formater->push(type, endOfStream(0));
        ASSERT_EQ(decoder->start(), 0);
        const std::vector<Out> out = drain(decoder.get());
        EXPECT_TRUE(waitFor([&] { return decoder->getState() == 7; }));
        EXPECT_EQ(rig.looper->errors(), row.errors);
        if (row.recovered) {
            // Frames 0 and 40 from the failing codecer; the replacement gets
            // the kept packets (0, 40) again, then the failing one, then the rest.
            ASSERT_EQ(rig.codecs.size(), 2u);
            EXPECT_EQ(rig.codecs[1]->writtenPts, (std::vector<long long>{0, 40, 80, 120, 160, 200}));
            EXPECT_EQ(decoder->mainCodecer().get(), rig.codecs[1]);
            EXPECT_EQ(decoder->mainCodecer()->getIntValue(234, -1), 0);
            EXPECT_EQ(decoder->retiredCount(), 1u);
            EXPECT_EQ(framePts(out), (std::vector<long long>{0, 40, 0, 40, 80, 120, 160, 200}));
            EXPECT_TRUE(isEnd(out.back()));
            // The replacement was asked for in software.
            EXPECT_EQ(rig.factory->flags(), (std::vector<int>{0, 1}));
        } else {
            EXPECT_EQ(framePts(out), (std::vector<long long>{0, 40}));
        }
        decoder->stop();
        decoder->close();
    }
}

// A failing codecer that kept nothing: the replacement takes over at once,
// starting with the packet that failed.
TEST(DecoderSwitchTest, AFallbackWithoutKeptPacketsSwitchesAtOnce) {
    SwitchRig rig;
    rig.hardwareCalls = {0};
    rig.setup = [](ScriptedCodecer& c, int call) {
        if (call == 0) c.failFrom = 2;
    };
    Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
    ASSERT_EQ(decoder->open(), 0);
    rig.formater->push(0, videoParameter(25, 1));
    for (int i = 0; i < 4; ++i) rig.formater->push(0, packet(40 * i, 0, i == 0));
    rig.formater->push(0, endOfStream(0));
    ASSERT_EQ(decoder->start(), 0);
    const std::vector<Out> out = drain(decoder.get());
    EXPECT_EQ(framePts(out), (std::vector<long long>{0, 40, 80, 120}));
    ASSERT_EQ(rig.codecs.size(), 2u);
    EXPECT_EQ(rig.codecs[1]->writtenPts, (std::vector<long long>{40, 80, 120}));
    EXPECT_TRUE(rig.looper->errors().empty());
    decoder->stop();
    decoder->close();
}

// A hardware codecer that fails in the middle of real H.264: the FFmpeg
// codecer replays the packets kept since the key frame and decodes the rest
// as FFmpeg itself does.
TEST(DecoderSwitchTest, FallbackToFFmpegReplaysFromTheKeyFrame) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    PacketFile file(zvtest::mediaPath("codec-h264-bframes.mp4"), AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(file.ok());
    const PacketList packets = file.readAll(true);
    ASSERT_EQ(packets.size(), 50u);
    ASSERT_TRUE(packets[25]->getIntValue(75, 0) & 1); // the second GOP

    Rig rig;
    ScriptedCodecer* hardware = nullptr;
    rig.factory->make = [&](int kind, int flags, int call) {
        if (call == 0) {
            auto codec = Light<AVCodecer>::makeNew<ScriptedCodecer>(2, true);
            hardware = static_cast<ScriptedCodecer*>(codec.get());
            hardware->keepPackets = true;
            hardware->failFrom = 31; // packet 30 fails
            return codec;
        }
        EXPECT_EQ(kind, 0);
        EXPECT_EQ(flags & 1, 1);
        return Light<AVCodecer>::makeNew<FFVCodecer>(kOwner);
    };
    Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
    ASSERT_EQ(decoder->open(), 0);
    rig.formater->push(0, file.parameter(0)->clone());
    for (const auto& p : packets) rig.formater->push(0, demuxerPacket(*p));
    rig.formater->push(0, endOfStream(0));

    std::vector<std::string> decoded;
    int scripted = 0;
    ASSERT_EQ(decoder->start(), 0);
    const std::vector<Out> out = drain(decoder.get(), SIZE_MAX, [&](AVBuffer* b) {
        if (b->bufType() != kBufferVideo) return;
        if (dynamic_cast<KeyedBuffer*>(b)) {
            ++scripted;
        } else {
            decoded.push_back(zvtest::pictureMd5(zvtest::frameOf(b)));
        }
    });
    EXPECT_TRUE(isEnd(out.back()));
    EXPECT_EQ(scripted, 30);
    const std::vector<std::string> reference = zvtest::readFramemd5(zvtest::mediaPath("codec-h264-bframes.framemd5"));
    ASSERT_EQ(reference.size(), 50u);
    EXPECT_EQ(decoded, std::vector<std::string>(reference.begin() + 25, reference.end()));
    EXPECT_TRUE(rig.looper->errors().empty());
    EXPECT_EQ(decoder->mainCodecer()->getIntValue(234, -1), 0);
    decoder->stop();
    decoder->close();
}

// --------------------------------------------------------- second codecer

struct SecondRow {
    const char* name;
    int renderKind;
    bool secondHardware;
    int secondFailFrom;
    bool frozen;        // the second codecer never gets ahead (key 1092 stays 0)
    int factoryCalls;
    int renderQueries;  // the render kind is asked at each packet while the codecer is wanted
    const char* line;
};

// With the second codecer asked for (state 1 after prepare) and a software
// main codecer: the render kind, creation, write failures and catching up.
// Decoding goes on on the main codecer in every case, without a message.
TEST(DecoderSwitchTest, TheSecondCodecerIsOpenedOrGivenUp) {
    const SecondRow rows[] = {
        {"native window render: given up before opening", 1, true, 0, false, 1, 1,
         "Player use NativeWindow render, can't switch to hardware decoder."},
        {"render kind unknown: not opened, still wanted", -1, true, 0, false, 1, 5, nullptr},
        {"not a hardware codecer", 0, false, 0, false, 2, 1, "fail to create hardware decoder."},
        {"its writes fail", 0, true, 1, false, 2, 1, "something wrong with second video decoder, close it."},
        {"behind at two key frames", 0, true, 0, true, 2, 4, "Hardware decoder fail to catch up software decoder."},
    };
    for (const SecondRow& row : rows) {
        SCOPED_TRACE(row.name);
        SwitchRig rig;
        if (row.secondHardware) rig.hardwareCalls = {1};
        rig.formater->setInt(126, row.renderKind);
        rig.setup = [&](ScriptedCodecer& c, int call) {
            if (call == 0) {
                c.keepPackets = true;
            } else {
                c.failFrom = row.secondFailFrom;
                c.freezeDecodedPts = row.frozen;
            }
        };
        LogCapture logs(LogCapture::kOutputOn);
        Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
        decoder->secondAfterPrepare = true;
        ASSERT_EQ(decoder->open(), 0);
        rig.formater->push(0, videoParameter(25, 1));
        for (int i = 0; i < 6; ++i) rig.formater->push(0, packet(40 * i, 0, i % 2 == 0));
        rig.formater->push(0, endOfStream(0));
        ASSERT_EQ(decoder->start(), 0);
        const std::vector<Out> out = drain(decoder.get());
        EXPECT_EQ(framePts(out), (std::vector<long long>{0, 40, 80, 120, 160, 200}));
        EXPECT_EQ(rig.factory->calls().size(), static_cast<size_t>(row.factoryCalls));
        EXPECT_FALSE(decoder->secondCodecer());
        EXPECT_EQ(decoder->mainCodecer().get(), rig.codecs[0]);
        // Asked from the second packet (the first frame is out) on.
        EXPECT_EQ(rig.formater->queries(126), row.renderQueries);
        const auto lines = logs.take();
        if (row.line) {
            EXPECT_TRUE(zvtest::hasLine(lines, row.line));
        }
        if (row.frozen) {
            // Behind once at key frame 80: kept; behind again at 160: closed.
            EXPECT_TRUE(zvtest::hasLine(lines, "could not catch up software decoder, hw:0, sw:40"));
            EXPECT_TRUE(zvtest::hasLine(lines, "could not catch up software decoder, hw:0, sw:120"));
        }
        EXPECT_TRUE(rig.looper->errors().empty());
        decoder->stop();
        decoder->close();
    }
}

} // namespace
