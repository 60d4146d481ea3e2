// Real media through the decoder modules: packets of ffmpeg-made files go
// through a reader double's output pad into the video and audio decoders,
// threaded and thread-omitted, with the FFmpeg codecers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/videotoolbox/DecompressionSession.h"
#include "tests/codec/CodecTestUtil.h"
#include "tests/codec/DecoderTestUtil.h"

namespace {

using namespace zvtest::dec;
using com::xq::zvm::AVBuffer;
using zvtest::PacketFile;
using zvtest::PacketList;

// The pull side of a thread-omitted decoder: an input pad linked to the
// decoder's output pad, which tells the decoder when processing starts.
class Puller : public AVSource, public AVStreamResponder {
public:
    // Video (type 0) and audio modules are built with different first arguments. The same type
    // goes to the input pad, so it has to match the kind of decoder the puller is linked to.
    explicit Puller(int type) : AVSource(type == 0 ? 101 : 301, 6, kOwner, nullptr) {
        pad = RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(this, type, -1);
        addInputPad(pad);
    }
    // Pulls without waiting until the end of the stream (or a failure with
    // nothing more to take).
    std::vector<Out> pullAll(const std::function<void(AVBuffer*)>& sink) {
        // Goes up through the pad before the first pull, and its counterpart follows the last one,
        // so the decoder sees every pull between the two events.
        AVCtlPack0 started(kCtlModuleStarted);
        pad->sendEvent(&started);
        std::vector<Out> out;
        int ends = 0;
        // Only pulls that bring no buffer count, and a successful one does not reset the count. A
        // stream that never ends therefore stops after 1000 empty pulls in total instead of
        // hanging the test.
        for (int idle = 0; idle < 1000;) {
            // Declared inside the loop so that each pull starts from null; a pointer left from the
            // round before would look like a new buffer.
            AVBuffer* b = nullptr;
            const int r = pad->pull(b, 0x7fff);
            if (r != 0 || !b) {
                results.push_back(r);
                // The step that ends the stream answers -1 with its last
                // buffers queued; the next pulls take them.
                if (r == -1 && ++ends > 1) break;
                ++idle;
                continue;
            }
            // The description and the sink both need the buffer's contents, so they run before it
            // is given back. What outlives the loop is the Out record, not the buffer.
            out.push_back(describe(b));
            if (sink) sink(b);
            b->giveBack();
        }
        AVCtlPack0 ended(kCtlModuleEnded);
        pad->sendEvent(&ended);
        return out;
    }
    RefPtr<AVStreamPad> pad;
    // Answers of the pulls that brought no buffer, in order; a pull that delivered one leaves no
    // entry.
    std::vector<int> results;
};

struct VideoCase {
    const char* file;
    int codecId;
    int fps;
    // Expected value of key 171. In the table it is a quarter of the frame rate for 60 fps (15)
    // and 120 fps (30), while 25 fps has 8 rather than 6.
    int capacity;
    const char* framemd5; // null: compare the frame count with the packet count
};

// The bool selects the mode: false drains the decoder's own output, true runs it thread-omitted
// behind a Puller.
class VideoMedia : public ::testing::TestWithParam<std::tuple<VideoCase, bool>> {};

TEST_P(VideoMedia, EveryPictureComesOutInOrderAfterItsParameters) {
    const VideoCase c = std::get<0>(GetParam());
    const bool omitted = std::get<1>(GetParam());
    ZV_REQUIRE_MEDIA(c.file);
    PacketFile file(zvtest::mediaPath(c.file), AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(file.frameRate().num, c.fps);
    // The checks below divide 1000 by a whole frame rate, which is only right when the denominator
    // is 1.
    ASSERT_EQ(file.frameRate().den, 1);
    const PacketList packets = file.readAll(true);

    Rig rig;
    // Set before the decoder is made, because the mode is already checked before open(). Audio has
    // its own key for this, 49028.
    if (omitted) rig.config(49027, 2);
    Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
    ASSERT_EQ(decoder->threadOmitting(), omitted);
    ASSERT_EQ(decoder->open(), 0);
    // The reader is filled completely before start(): parameters first, then the packets, then the
    // end. Neither mode then depends on how fast the test pushes.
    rig.formater->push(0, file.parameter(c.codecId)->clone());
    for (const auto& p : packets) rig.formater->push(0, demuxerPacket(*p));
    rig.formater->push(0, endOfStream(0));

    std::vector<std::string> hashes;
    // Runs while the buffer is still held, so the picture can be hashed in place. Control buffers
    // also pass through here and are skipped.
    auto sink = [&](AVBuffer* b) {
        if (b->bufType() == kBufferVideo) hashes.push_back(zvtest::pictureMd5(zvtest::frameOf(b)));
    };
    ASSERT_EQ(decoder->start(), 0);
    std::vector<Out> out;
    // Declared outside the branch because the decoder stays linked to it until the unlinking at
    // the end of the test.
    Strong<Puller> puller;
    if (omitted) {
        puller.reset(new Puller(0));
        Strong<AVStreamResponder> target(puller.get());
        ASSERT_EQ(decoder->linkTo(target), 0);
        out = puller->pullAll(sink);
    } else {
        out = drain(decoder.get(), SIZE_MAX, sink);
        // After the end of the stream the threaded decoder has to reach state 7 by itself, before
        // stop() is called.
        EXPECT_TRUE(waitFor([&] { return decoder->getState() == 7; }));
    }

    // An assertion rather than an expectation, since front() and back() of an empty vector are
    // undefined.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front().type, kBufferControl);
    EXPECT_EQ(out.front().code, kCtlNewStreamParameters);
    EXPECT_TRUE(isEnd(out.back()));
    EXPECT_EQ(out.back().endKind, 0);
    const std::vector<long long> pts = framePts(out);
    // Strictly rising, so a repeated timestamp fails as well. With B-frames the packets arrive in
    // decoding order, so this also shows that pictures leave in display order.
    for (size_t i = 1; i < pts.size(); ++i) EXPECT_LT(pts[i - 1], pts[i]) << i;
    if (c.framemd5) {
        // Comparing whole vectors checks content, order and number of pictures at once.
        EXPECT_EQ(hashes, zvtest::readFramemd5(zvtest::mediaPath(c.framemd5)));
    } else {
        EXPECT_EQ(pts.size(), packets.size());
    }
    EXPECT_EQ(decoder->getIntValue(171, -1), c.capacity);
    // Whole milliseconds, rounded down: 40 at 25 fps, 16 at 60 fps and 8 at 120 fps.
    EXPECT_EQ(decoder->frameDuration(), 1000 / c.fps);
    EXPECT_EQ(static_cast<int>(decoder->getInt64Value(76, 0)), 1000 / c.fps);
    // The reader was asked in its own pull words: media type 0, waiting or not.
    for (int word : rig.formater->pullWords.all()) EXPECT_EQ(word, omitted ? 0x7fff : 0);

    decoder->stop();
    decoder->close();
    if (puller) puller->unlinkAllPads();
    // Read after stop() and close(), so an error posted during shutdown fails the test too.
    EXPECT_TRUE(rig.looper->errors().empty());
    EXPECT_EQ(rig.looper->posted(kMsgIsCodecPrepared).size(), 1u);
}

// Each file runs in both modes, which makes eight tests. The last two entries have no reference
// hashes and are checked by picture count alone.
INSTANTIATE_TEST_SUITE_P(
    Files, VideoMedia,
    ::testing::Combine(::testing::Values(VideoCase{"codec-h264-bframes.mp4", 0, 25, 8, "codec-h264-bframes.framemd5"},
                                         VideoCase{"codec-hevc.mp4", 1, 25, 8, "codec-hevc.framemd5"},
                                         VideoCase{"decoder-h264-60fps.mp4", 0, 60, 15, nullptr},
                                         VideoCase{"decoder-h264-120fps.mp4", 0, 120, 30, nullptr}),
                       ::testing::Bool()));

// Samples FFmpeg's own decoder gives for the packets.
long long referenceSamples(const PacketFile& file, const PacketList& packets) {
    const AVCodecParameters* par = file.codecpar();
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, par);
    long long samples = 0;
    // If the codec does not open, the sum stays 0, which the caller's check for a positive count
    // turns into a failure.
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        AVFrame* f = av_frame_alloc();
        // One packet may yield no frame or several, so frames are taken until the decoder has none
        // ready. Emptying it after every packet also keeps it able to accept the next one.
        auto receive = [&] {
            while (avcodec_receive_frame(ctx, f) == 0) {
                samples += f->nb_samples;
                av_frame_unref(f);
            }
        };
        for (const auto& p : packets) {
            avcodec_send_packet(ctx, p->packet());
            receive();
        }
        // A null packet puts the decoder into draining mode. Without it, samples still held back
        // inside the decoder would be missing from the sum.
        avcodec_send_packet(ctx, nullptr);
        receive();
        av_frame_free(&f);
    }
    avcodec_free_context(&ctx);
    return samples;
}

struct AudioCase {
    const char* file;
    int codecId;
    int rate;
    // Expected value of key 171; -1 leaves out the fixed comparison, and only the value computed
    // from the frame length is checked.
    int capacity;
};

class AudioMedia : public ::testing::TestWithParam<std::tuple<AudioCase, bool>> {};

TEST_P(AudioMedia, EverySampleComesOutAndTheQueueFollowsTheFrameLength) {
    const AudioCase c = std::get<0>(GetParam());
    const bool omitted = std::get<1>(GetParam());
    ZV_REQUIRE_MEDIA(c.file);
    PacketFile file(zvtest::mediaPath(c.file), AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(file.codecpar()->sample_rate, c.rate);
    const PacketList packets = file.readAll(true);
    const long long expected = referenceSamples(file, packets);
    ASSERT_GT(expected, 0);

    Rig rig;
    if (omitted) rig.config(49028, 2);
    Strong<TestAudioDecoder> decoder = rig.make<TestAudioDecoder>();
    ASSERT_EQ(decoder->open(), 0);
    rig.formater->push(1, file.parameter(c.codecId)->clone());
    for (const auto& p : packets) rig.formater->push(1, demuxerPacket(*p));
    rig.formater->push(1, endOfStream(0));

    long long samples = 0;
    int lastFrameLength = 0; // key 53 of the last parameters sent downstream
    // Key 53 is read from two kinds of buffer: on audio it is added up as the samples of that
    // frame, on new parameters it is the frame length. Later parameters overwrite earlier ones, so
    // the last length remains.
    auto sink = [&](AVBuffer* b) {
        if (b->bufType() == kBufferAudio) samples += b->getIntValue(53, 0);
        if (b->bufType() == kBufferControl && b->getIntValue(kCtlKeyCode, -1) == kCtlNewStreamParameters) {
            lastFrameLength = b->getIntValue(53, 0);
        }
    };
    ASSERT_EQ(decoder->start(), 0);
    std::vector<Out> out;
    Strong<Puller> puller;
    if (omitted) {
        puller.reset(new Puller(1));
        Strong<AVStreamResponder> target(puller.get());
        ASSERT_EQ(decoder->linkTo(target), 0);
        out = puller->pullAll(sink);
    } else {
        out = drain(decoder.get(), SIZE_MAX, sink);
    }
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front().code, kCtlNewStreamParameters);
    EXPECT_TRUE(isEnd(out.back()));
    EXPECT_EQ(samples, expected);
    // The queue follows the frame length of the last parameters: a shorter
    // last frame (Opus) counts as a change of stream.
    ASSERT_GT(lastFrameLength, 0);
    // Half a second's worth of frames, held between 16 and 220. With 1024-sample frames, 44100 /
    // 2048 gives 21, 48000 / 2048 gives 23 and 96000 / 2048 gives 46.
    const int capacity = std::min(220, std::max(16, c.rate / (2 * lastFrameLength)));
    EXPECT_EQ(decoder->getIntValue(171, -1), capacity);
    if (c.capacity > 0) {
        EXPECT_EQ(capacity, c.capacity);
    }
    // Frame duration in whole milliseconds: 1024 samples at 44100 Hz give 23.
    EXPECT_EQ(static_cast<long long>(decoder->getInt64Value(76, 0)),
              static_cast<long long>(lastFrameLength) * 1000 / c.rate);
    // The reader learns the frame length (control 7: audio, samples per frame).
    bool told = false;
    // Other frame lengths may have been reported along the way, so one event carrying the last
    // length is enough.
    for (const auto& e : rig.formater->events()) {
        if (e.code == kCtlFrameInfoChanged && e.streamKind == 1 && e.samples == lastFrameLength) told = true;
    }
    EXPECT_TRUE(told);

    decoder->stop();
    decoder->close();
    if (puller) puller->unlinkAllPads();
    EXPECT_TRUE(rig.looper->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Files, AudioMedia,
                         ::testing::Combine(::testing::Values(AudioCase{"stereo-aac-1s.m4a", 2, 44100, 21},
                                                              AudioCase{"decoder-aac-48k.m4a", 2, 48000, 23},
                                                              AudioCase{"decoder-aac-96k.m4a", 2, 96000, 46},
                                                              AudioCase{"codec-opus.ogg", 16, 48000, -1}),
                                            ::testing::Bool()));

// Hardware decoding: the video decodes through the hardware codecer, or,
// when its session cannot be made, is retried in software; AAC of a profile
// the platform converter refuses (HE-AAC v1) goes to FFmpeg.
TEST(DecoderMediaTest, HardwareCodecersDecodeAndFailedOpensFallBackToFFmpeg) {
    ZV_REQUIRE_MEDIA("h264-aac-2s.mp4");
    PacketFile video(zvtest::mediaPath("h264-aac-2s.mp4"), AVMEDIA_TYPE_VIDEO);
    PacketFile audio(zvtest::mediaPath("h264-aac-2s.mp4"), AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video.ok() && audio.ok());
    const PacketList videoPackets = video.readAll(true);
    const PacketList audioPackets = audio.readAll(true);

    struct Case {
        const char* name;
        int failedCreations; // of the decompression session
        std::vector<int> videoFlags;
        int videoHardware; // the main codecer's key 234 at the end
    };
    const Case cases[] = {
        {"hardware decodes", 0, {0}, 1},
        {"the session cannot be made", 4, {0, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The injected failures are kept outside the rig, so what one case leaves over would reach
        // the next. They are cleared before each case and once more after the loop.
        zvplatform::videotoolbox::detail::clearFailures();
        zvplatform::videotoolbox::detail::failNextSessionCreations(
            c.failedCreations, zvplatform::videotoolbox::kVTVideoDecoderNotAvailableNowErr);
        Rig rig;
        rig.factory->hardware = true;
        rig.config(42002, 1);
        rig.store->setInt(25002, 1);
        rig.formater->setInt(25002, 1);
        Strong<TestVideoDecoder> vd = rig.make<TestVideoDecoder>();
        Strong<TestAudioDecoder> ad = rig.make<TestAudioDecoder>();
        ASSERT_EQ(vd->open(), 0);
        ASSERT_EQ(ad->open(), 0);
        rig.formater->push(0, video.parameter(0)->clone());
        for (const auto& p : videoPackets) rig.formater->push(0, demuxerPacket(*p));
        rig.formater->push(0, endOfStream(0));
        auto audioParameter = audio.parameter(2);
        // Only the declared profile changes, while the packets stay as they are in the file. The
        // platform converter is refused on the declaration, and FFmpeg can still decode the data.
        audioParameter->setIntValue(36, FF_PROFILE_AAC_HE);
        audioParameter->setIntValue(74, 1024);
        rig.formater->push(1, audioParameter->clone());
        for (const auto& p : audioPackets) rig.formater->push(1, demuxerPacket(*p));
        rig.formater->push(1, endOfStream(0));
        ASSERT_EQ(vd->start(), 0);
        ASSERT_EQ(ad->start(), 0);
        const std::vector<Out> vout = drain(vd.get());
        const std::vector<Out> aout = drain(ad.get());
        // Video must give one picture per packet even when the first open failed, so the retry may
        // not lose any. For audio it is enough that frames come out.
        EXPECT_EQ(framePts(vout).size(), videoPackets.size());
        EXPECT_FALSE(framePts(aout).empty());
        EXPECT_TRUE(isEnd(aout.back()));

        // Each decoder asked once unforced (hardware), then, after a
        // failed open, forced software.
        std::vector<int> videoFlags;
        std::vector<int> audioFlags;
        // Kind 0 is video and everything else is audio. The calls are split because the two
        // decoders run side by side and their requests can interleave.
        for (const auto& call : rig.factory->calls()) (call.kind == 0 ? videoFlags : audioFlags).push_back(call.flags);
        EXPECT_EQ(videoFlags, c.videoFlags);
        // The same in both cases: the injected failures concern the video session, while audio
        // always falls back because of its profile.
        EXPECT_EQ(audioFlags, (std::vector<int>{0, 1}));
        EXPECT_EQ(vd->mainCodecer()->getIntValue(234, -1), c.videoHardware);
        EXPECT_EQ(ad->mainCodecer()->getIntValue(234, -1), 0);
        if (c.videoHardware == 0) {
            // The default of -2 tells a stored 0 from a key that was never set.
            EXPECT_EQ(vd->getIntValue(383, -2), 0); // the hardware codecer's key 384
        }
        EXPECT_TRUE(rig.looper->errors().empty());

        vd->stop();
        ad->stop();
        vd->close();
        ad->close();
    }
    zvplatform::videotoolbox::detail::clearFailures();
}

// Without the software retry (option 25326 = 0) a hardware open failure is
// the reopen's failure: -499981, and the loop ends.
TEST(DecoderMediaTest, WithoutTheSoftwareRetryAHardwareOpenFailureIsReported) {
    ZV_REQUIRE_MEDIA("h264-aac-2s.mp4");
    PacketFile video(zvtest::mediaPath("h264-aac-2s.mp4"), AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video.ok());
    Rig rig;
    rig.factory->hardware = true;
    rig.formater->setInt(25326, 0);
    rig.formater->setInt(25002, 1);
    zvplatform::videotoolbox::detail::failNextSessionCreations(
        4, zvplatform::videotoolbox::kVTVideoDecoderNotAvailableNowErr);
    // In place before the decoder is made, so that the message of the failed open is caught.
    zvtest::LogCapture logs(zvtest::LogCapture::kOutputOn);
    Strong<TestVideoDecoder> vd = rig.make<TestVideoDecoder>();
    ASSERT_EQ(vd->open(), 0);
    // No packets follow: the parameters alone make the decoder open its codecer, and that is where
    // the failure arises.
    rig.formater->push(0, video.parameter(0)->clone());
    ASSERT_EQ(vd->start(), 0);
    // The failure happens after start() has returned, so the errors and requests are read only
    // once the loop has ended.
    EXPECT_TRUE(waitFor([&] { return vd->getState() == 7; }));
    EXPECT_EQ(rig.looper->errors(), (std::vector<int>{AVDecoder::kErrCodecOpen}));
    // A single unforced request shows that no software codecer was asked for afterwards.
    EXPECT_EQ(rig.factory->flags(), (std::vector<int>{0}));
    EXPECT_TRUE(zvtest::hasLine(logs.take(), "open failed :-12913"));
    vd->stop();
    vd->close();
    zvplatform::videotoolbox::detail::clearFailures();
}

// The video decoder reads the bit depth from the stream's SPS only when
// AVConfig 42116 asks for it; a 10-bit stream then counts as HDR.
TEST(DecoderMediaTest, TheBitDepthComesFromTheSpsWhenAsked) {
    ZV_REQUIRE_MEDIA("bs-h264-high10.mp4");
    ZV_REQUIRE_MEDIA("bs-hevc-main.mp4");
    PacketFile high10(zvtest::mediaPath("bs-h264-high10.mp4"), AVMEDIA_TYPE_VIDEO);
    PacketFile hevc8(zvtest::mediaPath("bs-hevc-main.mp4"), AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(high10.ok() && hevc8.ok());
    // Each round has its own rig, so the option set in the second cannot affect the first. The
    // decoder is never opened or started; both questions are answered from the parameters alone.
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked" : "not asked");
        Rig rig;
        if (asked) rig.config(42116, 1);
        Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
        Strong<StreamParameter> deep = high10.parameter(0);
        Strong<StreamParameter> plain = hevc8.parameter(1);
        // Without the option the depth is reported as 0, not as 8, so an unread depth differs from
        // a real 8-bit one.
        EXPECT_EQ(decoder->getBitDepth(deep.get()), asked ? 10 : 0);
        EXPECT_EQ(decoder->isHDR(deep.get()), asked);
        EXPECT_EQ(decoder->getBitDepth(plain.get()), asked ? 8 : 0);
        EXPECT_FALSE(decoder->isHDR(plain.get()));
        decoder->close();
    }
}

} // namespace
