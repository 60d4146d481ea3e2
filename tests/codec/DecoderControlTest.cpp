// The decoder module's controls, queue sizing, serial checks, messages and
// values, driven with scripted codecers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/codec/CodecTestUtil.h"
#include "tests/codec/DecoderTestUtil.h"

namespace {

using namespace zvtest::dec;
using com::xq::zvm::AVBuffer;
using zvtest::LogCapture;

int countLines(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// A puller on the decoder's output pad (thread-omitted decoders).
class Puller : public AVSource, public AVStreamResponder {
public:
    explicit Puller(int type) : AVSource(type == 0 ? 101 : 301, 6, kOwner, nullptr) {
        pad = RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(this, type, -1);
        addInputPad(pad);
    }
    void event(int code) {
        AVCtlPack0 control(code);
        pad->sendEvent(&control);
    }
    // One pull without waiting: the buffer's description, or a result code
    // in `result` and type -100.
    Out pull(int* result = nullptr, AVBuffer** keep = nullptr) {
        AVBuffer* b = nullptr;
        const int r = pad->pull(b, 0x7fff);
        if (result) *result = r;
        if (r != 0 || !b) return Out{-100, r, -1, 0, -1};
        Out o = describe(b);
        if (keep) {
            *keep = b;
        } else {
            b->giveBack();
        }
        return o;
    }
    RefPtr<AVStreamPad> pad;
};

// A rig whose factory makes scripted codecers.
struct ScriptedRig : Rig {
    explicit ScriptedRig(bool omitted = false, int mediaType = 0) : type(mediaType) {
        if (omitted) config(mediaType == 0 ? 49027 : 49028, 2);
        factory->make = [this](int kind, int flags, int call) {
            const bool hardware = hardwareCalls.count(call) != 0 && !(flags & 1);
            auto codec = Light<AVCodecer>::makeNew<ScriptedCodecer>(kind == 0 ? 2 : 203, hardware);
            auto* raw = static_cast<ScriptedCodecer*>(codec.get());
            if (setup) setup(*raw, call);
            codecs.push_back(raw);
            return codec;
        };
    }
    ScriptedCodecer* codec(size_t i = 0) { return i < codecs.size() ? codecs[i] : nullptr; }

    int type;
    std::set<int> hardwareCalls;
    std::function<void(ScriptedCodecer&, int)> setup;
    std::vector<ScriptedCodecer*> codecs; // kept alive by the decoder (main or retired)
};

// A started thread-omitted video decoder with its puller.
struct Omitted {
    explicit Omitted(ScriptedRig& rig) : rig(rig), decoder(rig.make<TestVideoDecoder>()), puller(new Puller(0)) {
        Strong<AVStreamResponder> target(puller.get());
        EXPECT_EQ(decoder->linkTo(target), 0);
        EXPECT_EQ(decoder->open(), 0);
        EXPECT_EQ(decoder->start(), 0);
        puller->event(kCtlModuleStarted);
    }
    ~Omitted() {
        decoder->stop();
        decoder->close();
        puller->unlinkAllPads();
    }
    // Pulls until the decoder has nothing more (no input, or the end). The
    // step that ends the stream answers -1 with the last buffers still
    // queued; the pulls after it take them.
    std::vector<Out> pullAll() {
        std::vector<Out> out;
        bool ended = false;
        for (int i = 0; i < 10000; ++i) {
            int r = 0;
            const Out o = puller->pull(&r);
            if (r == AVDecoder::kStepRetry) continue;
            if (r == -1 && !ended) {
                ended = true;
                continue;
            }
            if (o.type == -100) break;
            out.push_back(o);
        }
        return out;
    }
    ScriptedRig& rig;
    Strong<TestVideoDecoder> decoder;
    Strong<Puller> puller;
};

std::vector<int> kinds(const std::vector<Out>& out) {
    std::vector<int> k;
    for (const Out& o : out) k.push_back(o.type == kBufferControl ? o.code : 1000 + static_cast<int>(o.pts));
    return k;
}

// ------------------------------------------------------------------ seeks

// A seek control lower than the current serial is given back; an equal or
// higher one goes downstream; frames of the serial left behind that come
// out of the codecer afterwards are dropped, and so are its packets.
TEST(DecoderControlTest, SeekSerialsLowerEqualHigher) {
    struct Row {
        int serial;
        bool queued;
        std::vector<int> expected; // after the first seek: codes, or 1000 + pts for frames
    } const rows[] = {
        {0, false, {}},                      // lower: the control and the serial-0 packets vanish
        {1, true, {8, 2100, 2200, 2300}},    // equal: queued, its packets decode
        {2, true, {8, 2200, 2300}},          // higher: the lagging serial-1 frame 1100 is dropped
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.serial);
        ScriptedRig rig(true);
        rig.setup = [](ScriptedCodecer& c, int) { c.lag = 1; };
        Omitted o(rig);
        rig.formater->push(0, videoParameter(25, 1));
        rig.formater->push(0, packet(0, 0, true));
        rig.formater->push(0, packet(40, 0));
        rig.formater->push(0, seekControl(1, 1000));
        rig.formater->push(0, packet(1000, 1, true));
        rig.formater->push(0, packet(1100, 1));
        rig.formater->push(0, seekControl(row.serial, 1200));
        rig.formater->push(0, packet(1200, row.serial, true));
        rig.formater->push(0, packet(1300, row.serial));
        rig.formater->push(0, endOfStream(0, row.serial));
        std::vector<int> got = kinds(o.pullAll());
        // Up to the first seek: parameters, frame 0; the serial-0 frame 40
        // came out after the seek and was dropped.
        const std::vector<int> head = {kCtlNewStreamParameters, 1000, 8, 2000};
        ASSERT_GE(got.size(), head.size());
        EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 4), head);
        std::vector<int> tail(got.begin() + 4, got.end());
        std::vector<int> expected = row.expected;
        if (row.serial == 0) {
            // The end of stream of serial 0 is stale as well: nothing ends the stream.
            EXPECT_EQ(tail, expected);
            EXPECT_EQ(o.decoder->serial(), 1);
        } else {
            expected.push_back(kCtlEndOfInput);
            EXPECT_EQ(tail, expected);
            EXPECT_EQ(o.decoder->serial(), row.serial);
        }
        // Packets of serial 0 behind the lower seek never reached the codecer.
        const auto& written = rig.codec()->writtenPts;
        EXPECT_EQ(std::count(written.begin(), written.end(), 1200LL), row.serial == 0 ? 0 : 1);
    }
}

// The first four frames after a seek each log "decoder flush queued end";
// until then key 155 answers -2 and key 276 answers 105.
TEST(DecoderControlTest, FourFramesAfterASeekAreLoggedAndMarkTheQueue) {
    ScriptedRig rig(true);
    Omitted o(rig);
    LogCapture logs(LogCapture::kOutputOn);
    rig.formater->push(0, videoParameter(25, 1));
    rig.formater->push(0, packet(0, 0, true));
    EXPECT_EQ(o.puller->pull().code, kCtlNewStreamParameters);
    EXPECT_EQ(o.puller->pull().pts, 0);
    EXPECT_EQ(countLines(logs.take(), "decoder flush queued end"), 0);
    EXPECT_NE(o.decoder->getIntValue(155, 0), -2);

    rig.formater->push(0, seekControl(1, 400));
    for (int i = 0; i < 3; ++i) rig.formater->push(0, packet(400 + 40 * i, 1));
    EXPECT_EQ(o.puller->pull().code, kCtlSeekCompleted);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(o.puller->pull().pts, 400 + 40 * i);
    EXPECT_EQ(o.decoder->getIntValue(155, 0), -2);
    EXPECT_EQ(o.decoder->getIntValue(276, 0), 105);
    rig.formater->push(0, packet(520, 1));
    rig.formater->push(0, packet(560, 1));
    EXPECT_EQ(o.puller->pull().pts, 520);
    EXPECT_EQ(o.decoder->getIntValue(155, -1), 0); // the queue is empty
    EXPECT_NE(o.decoder->getIntValue(276, 0), 105);
    EXPECT_EQ(o.puller->pull().pts, 560);
    EXPECT_EQ(countLines(logs.take(), "decoder flush queued end"), 4);
}

// -------------------------------------------------------- end of stream

TEST(DecoderControlTest, EndKinds) {
    struct Row {
        const char* name;
        AVBuffer* (*make)();
        std::vector<int> expected;  // codes, or 1000 + pts for frames
        std::vector<int> indexes;   // key 279 of the frames
        bool flushed;
    } const rows[] = {
        {"soft end: drained and dropped", [] { return endOfStream(2); }, {14, 1000, 1040, 1080, 1120, 0},
         {0, 1, 0, 1}, true},
        {"loop restart: passed on", [] { return endOfStream(0xf000000); }, {14, 1000, 1040, 0, 1080, 1120, 0},
         {0, 1, 0, 1}, true},
        {"end: passed on, the loop ends", [] { return endOfStream(0); }, {14, 1000, 1040, 0}, {0, 1}, false},
        {"another serial: given back", [] { return endOfStream(0, 5); }, {14, 1000, 1040, 1080, 1120, 0},
         {0, 1, 2, 3}, false},
        {"key 202: given back",
         [] { return static_cast<AVBuffer*>(new AVCtlPack5(kCtlEndOfInput, 3, 0, 191, 0, 96, 0, 97, 1, 202, 1)); },
         {14, 1000, 1040, 1080, 1120, 0},
         {0, 1, 2, 3},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedRig rig;
        rig.setup = [](ScriptedCodecer& c, int) { c.lag = 1; };
        Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
        ASSERT_EQ(decoder->open(), 0);
        rig.formater->push(0, videoParameter(25, 1));
        rig.formater->push(0, packet(0, 0, true));
        rig.formater->push(0, packet(40, 0));
        rig.formater->push(0, row.make());
        rig.formater->push(0, packet(80, 0, true));
        rig.formater->push(0, packet(120, 0));
        rig.formater->push(0, endOfStream(0));
        std::vector<int> frameIndexes;
        ASSERT_EQ(decoder->start(), 0);
        const std::vector<Out> out = drain(decoder.get(), SIZE_MAX, [&](AVBuffer* b) {
            if (b->bufType() == kBufferVideo) frameIndexes.push_back(b->getIntValue(279, -1));
        });
        EXPECT_EQ(kinds(out), row.expected);
        EXPECT_TRUE(waitFor([&] { return decoder->getState() == 7; }));
        const bool goesOn = row.indexes.size() == 4;
        EXPECT_EQ(rig.codec()->writes, goesOn ? 4 : 2);
        if (!goesOn) {
            EXPECT_EQ(rig.formater->queued(0), 3u); // never pulled
        }
        // After a soft end or a loop restart the frame count starts again.
        EXPECT_EQ(frameIndexes, row.indexes);
        EXPECT_EQ(rig.codec()->flushes >= 1, row.flushed);
        EXPECT_EQ(decoder->getIntValue(307, 0), 1);
        // Nothing more once the end came out.
        AVBuffer* more = nullptr;
        EXPECT_EQ(decoder->read(more, 0x7fff), -1);
        decoder->stop();
        decoder->close();
        EXPECT_TRUE(rig.looper->errors().empty());
    }
}

// A forced drain at a pts gap before a key frame: the codecer is drained
// (frames marked 827) and flushed, and decoding goes on.
TEST(DecoderControlTest, APtsGapBeforeAKeyFrameForcesADrain) {
    ScriptedRig rig;
    rig.setup = [](ScriptedCodecer& c, int) { c.lag = 2; };
    rig.formater->setInt(25047, 1);
    rig.formater->setInt(25048, 500);
    rig.formater->setInt(25002, 0);
    Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
    ASSERT_EQ(decoder->open(), 0);
    rig.formater->push(0, videoParameter(25, 1));
    for (long long pts : {40LL, 80LL, 120LL}) rig.formater->push(0, packet(pts, 0, pts == 40));
    rig.formater->push(0, packet(700, 0, true)); // 580 ms later, a key frame
    rig.formater->push(0, packet(740, 0));
    rig.formater->push(0, endOfStream(0));
    std::vector<std::pair<long long, int>> marks;
    ASSERT_EQ(decoder->start(), 0);
    drain(decoder.get(), SIZE_MAX, [&](AVBuffer* b) {
        if (b->bufType() == kBufferVideo) marks.emplace_back(static_cast<long long>(b->getInt64Value(67, 0)),
                                                             b->getIntValue(827, 0));
    });
    // 80 and 120 were still in the codecer at the gap: drained with the mark.
    EXPECT_EQ(marks, (std::vector<std::pair<long long, int>>{{40, 0}, {80, 1}, {120, 1}, {700, 0}, {740, 0}}));
    EXPECT_GE(rig.codec()->flushes, 1);
    decoder->stop();
    decoder->close();
}

// --------------------------------------------------------------- messages

// Message 54 ("no frame") once per prepare, and never after a frame.
TEST(DecoderControlTest, ADecoderStoppedBeforeAnyFrameSaysSoOncePerPrepare) {
    ScriptedRig rig(true);
    Omitted o(rig);
    LogCapture logs(LogCapture::kOutputOn);
    o.puller->event(kCtlModuleEnded);
    o.puller->event(kCtlModuleEnded); // not prepared any more: nothing
    EXPECT_EQ(rig.looper->posted(kMsgDecoderStop).size(), 1u);
    EXPECT_EQ(rig.looper->posted(kMsgDecoderStop)[0].target, kAVMsgTargetAll);
    EXPECT_EQ(countLines(logs.take(), "docoder end but no pkt"), 1);

    o.puller->event(kCtlModuleStarted);
    o.puller->event(kCtlModuleEnded);
    EXPECT_EQ(rig.looper->posted(kMsgDecoderStop).size(), 2u);

    o.puller->event(kCtlModuleStarted);
    rig.formater->push(0, videoParameter(25, 1));
    rig.formater->push(0, packet(0, 0, true));
    EXPECT_EQ(o.puller->pull().code, kCtlNewStreamParameters);
    EXPECT_EQ(o.puller->pull().pts, 0);
    o.puller->event(kCtlModuleEnded);
    EXPECT_EQ(rig.looper->posted(kMsgDecoderStop).size(), 2u);
}

// A reader that reads a decoder whose loop has ended (the stream's end or a
// decoding error), with nothing queued, registers its callback; with fast
// stop the queue holds it counted. The loop's own end let go of the earlier
// registrations; the close lets go of this one. The player is that reader
// and holds its decoders: a registration left behind kept the two, and
// everything they hold, alive.
class LateReader : public AVBufferCallback {
public:
    void onBufferEvent(BufferEvent, int) override {}
};

template <class D>
void closeLetsGoOfALateReader(int type) {
    ScriptedRig rig(false, type);
    rig.config(49003, 0x1000); // fast stop
    Strong<D> decoder = rig.make<D>();
    Strong<LateReader> reader(new LateReader());
    AVBuffer* out = nullptr;
    ASSERT_EQ(decoder->open(), 0);
    ASSERT_EQ(decoder->start(), 0);
    // Registered while the loop runs: the loop's end lets go of it.
    EXPECT_EQ(decoder->read(out, reader.get(), 0), -1);
    rig.formater->finish(); // the input ends: the loop leaves by itself
    decoder->mThread->join();
    ASSERT_EQ(decoder->getState(), 7);
    EXPECT_EQ(reader->refCount(), 1);

    EXPECT_EQ(decoder->read(out, reader.get(), 0), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(reader->refCount(), 2);
    decoder->stop();
    decoder->close();
    EXPECT_EQ(reader->refCount(), 1);
    // Closed, the decoder takes no registration any more.
    EXPECT_EQ(decoder->read(out, reader.get(), 0), -1);
    EXPECT_EQ(reader->refCount(), 1);
}

TEST(DecoderControlTest, CloseLetsGoOfAReaderThatReadAfterTheLoopEnded) {
    {
        SCOPED_TRACE("video");
        closeLetsGoOfALateReader<TestVideoDecoder>(0);
    }
    {
        SCOPED_TRACE("audio");
        closeLetsGoOfALateReader<TestAudioDecoder>(1);
    }
}

// A change of the stream index posts notification 62 with the new stream's
// tag and, for video with a key-45 value, queues control 45 ahead of the
// next frames and posts notification 26. The frames then carry the tag.
TEST(DecoderControlTest, AStreamChangeIsAnnouncedAndItsTagFollowsTheFrames) {
    ScriptedRig rig(true);
    rig.formater->setInt64((1 << 16) | 934, 7);
    rig.formater->setInt((1 << 16) | 45, 30);
    rig.formater->setInt(450, 42);
    Omitted o(rig);
    rig.formater->push(0, videoParameter(25, 1));
    rig.formater->push(0, packet(0, 0, true, 0));
    rig.formater->push(0, packet(40, 0, true, 1));
    std::vector<int> tags;
    std::vector<int> codes;
    for (int i = 0; i < 5; ++i) {
        AVBuffer* b = nullptr;
        const Out out = o.puller->pull(nullptr, &b);
        ASSERT_NE(out.type, -100) << i;
        codes.push_back(out.type == kBufferControl ? out.code : 1000 + static_cast<int>(out.pts));
        if (out.type == kBufferVideo) tags.push_back(b->getIntValue(934, 0));
        if (out.type == kBufferControl && out.code == kCtlStreamChange) {
            EXPECT_EQ(b->getIntValue(44, 0), 30);
        }
        b->giveBack();
    }
    EXPECT_EQ(codes, (std::vector<int>{14, 1000, kCtlStreamChange, 14, 1040}));
    EXPECT_EQ(tags, (std::vector<int>{-1, 7}));
    const auto notes = rig.looper->posted(kMsgIsNotify);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].code, 62);
    EXPECT_EQ(notes[0].parameter, 7);
    EXPECT_EQ(notes[1].code, 26);
    EXPECT_EQ(notes[1].parameter, 30);
    EXPECT_EQ(notes[0].lifeId, 42); // the tag read at start (key 450)
    EXPECT_EQ(notes[0].target, kAVMsgTargetWrapper);
    EXPECT_GT(o.decoder->getInt64Value(1178, 0), 0ULL);
}

// Key 25083 asks for notification 54 at the first frame, once.
TEST(DecoderControlTest, TheFirstFrameIsAnnouncedOnce) {
    ScriptedRig rig(true);
    rig.formater->setInt(25083, 1);
    Omitted o(rig);
    rig.formater->push(0, videoParameter(25, 1));
    for (int i = 0; i < 3; ++i) rig.formater->push(0, packet(40 * i, 0, i == 0));
    o.pullAll();
    EXPECT_EQ(rig.looper->notifyCodes(), (std::vector<int>{54}));
    EXPECT_GT(o.decoder->getInt64Value(467, 0), 0ULL);
    EXPECT_GT(o.decoder->getInt64Value(536, 0), 0ULL);
}

// ------------------------------------------------------- queue and timing

TEST(DecoderControlTest, VideoQueueAndFrameDurationFollowTheFrameRate) {
    struct Row {
        int num, den, capacity, duration;
    } const rows[] = {
        {25, 1, 8, 40},    {30, 1, 8, 33},    {60, 1, 15, 16},      {120, 1, 30, 8},
        {240, 1, 60, 4},   {1000, 1, 80, 1},  {30000, 1001, 8, 33}, {5, 1, 8, 200},
        {0, 1, 13, 20},    {25, 0, 13, 20}, // no rate: what the 50 fps stream set stays
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.num) + "/" + std::to_string(row.den));
        ScriptedRig rig;
        Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
        ASSERT_EQ(decoder->open(), 0);
        EXPECT_EQ(decoder->getIntValue(171, -1), 8);
        ASSERT_EQ(decoder->resetCodec(videoParameter(50, 1)), 0);
        EXPECT_EQ(decoder->getIntValue(171, -1), 13);
        ASSERT_EQ(decoder->resetCodec(videoParameter(row.num, row.den)), 0);
        EXPECT_EQ(decoder->getIntValue(171, -1), row.capacity);
        EXPECT_EQ(decoder->frameDuration(), row.duration);
        EXPECT_EQ(static_cast<int>(decoder->getInt64Value(76, 0)), row.duration);
        decoder->close();
    }
}

TEST(DecoderControlTest, AudioQueueFollowsTheSampleRateThenTheFrameLength) {
    struct Open {
        int rate, suggested, capacity;
    } const opens[] = {
        {44100, 0, 16}, {48000, 0, 16}, {65535, 0, 16}, {65536, 0, 16}, {96000, 0, 23}, {192000, 0, 46},
        {48000, 30, 30},
    };
    for (const Open& row : opens) {
        SCOPED_TRACE(row.rate);
        ScriptedRig rig(false, 1);
        if (row.suggested) rig.config(42142, row.suggested);
        Strong<TestAudioDecoder> decoder = rig.make<TestAudioDecoder>();
        ASSERT_EQ(decoder->open(), 0);
        ASSERT_EQ(decoder->resetCodec(audioParameter(row.rate)), 0);
        EXPECT_EQ(decoder->getIntValue(171, -1), row.capacity);
        decoder->close();
    }

    struct Frames {
        int samples, rate, capacity;
        long long duration;
    } const frames[] = {
        {1024, 44100, 21, 23}, {1024, 48000, 23, 21}, {960, 48000, 25, 20}, {1024, 96000, 46, 10},
        {256, 192000, 220, 1}, {4096, 8000, 16, 512}, {0, 48000, 16, -1},   {1024, 0, 16, -1},
    };
    for (const Frames& row : frames) {
        SCOPED_TRACE(std::to_string(row.samples) + " at " + std::to_string(row.rate));
        ScriptedRig rig(false, 1);
        rig.setup = [&](ScriptedCodecer& c, int) {
            c.samplesPerFrame = row.samples;
            c.sampleRate = row.rate;
        };
        Strong<TestAudioDecoder> decoder = rig.make<TestAudioDecoder>();
        ASSERT_EQ(decoder->open(), 0);
        ASSERT_EQ(decoder->resetCodec(audioParameter(48000)), 0);
        decoder->updateParameter(decoder->mainCodecer());
        EXPECT_EQ(decoder->getIntValue(171, -1), row.capacity);
        // Without a frame length the duration is not touched (0 since open).
        EXPECT_EQ(static_cast<long long>(decoder->getInt64Value(76, 0)), row.duration < 0 ? 0 : row.duration);
        // The reader hears the frame length even when it is 0.
        const auto events = rig.formater->events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().code, kCtlFrameInfoChanged);
        EXPECT_EQ(events.back().streamKind, 1);
        EXPECT_EQ(events.back().samples, row.samples);
        // The parameters copied from the codecer go downstream.
        AVBuffer* b = nullptr;
        ASSERT_EQ(decoder->read(b, 0x7fff), -1); // not started: nothing is read
        decoder->close();
    }
}

// Drop levels from the player's lateness (option-store key 259) against the
// frame duration d = 40: 3 above 8d, 2 above 4d, 1 above 2d.
TEST(DecoderControlTest, LatenessGivesPacketsADropLevel) {
    struct Row {
        int lateness, level;
    } const rows[] = {{0, 0}, {80, 0}, {81, 1}, {160, 1}, {161, 2}, {320, 2}, {321, 3}, {5000, 3}};
    ScriptedRig rig;
    Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
    ASSERT_EQ(decoder->open(), 0);
    ASSERT_EQ(decoder->resetCodec(videoParameter(25, 1)), 0);
    for (const Row& row : rows) {
        rig.store->setInt(259, row.lateness);
        std::unique_ptr<KeyedBuffer> p(packet(0, 0));
        EXPECT_EQ(decoder->checkSerial(p.get()), 0);
        EXPECT_EQ(p->getIntValue(260, -1), row.level) << row.lateness;
    }
    rig.store->setInt(259, 1000);
    std::unique_ptr<KeyedBuffer> other(packet(0, 3));
    EXPECT_EQ(decoder->checkSerial(other.get()), 6);
    std::unique_ptr<KeyedBuffer> hidden(packet(0, -2));
    EXPECT_EQ(decoder->checkSerial(hidden.get()), 0);
    EXPECT_EQ(hidden->getIntValue(260, -1), -1); // untouched
    decoder->close();
}

TEST(DecoderControlTest, AudioPacketsOfSerialMinusTwoPassOnlyWith837) {
    struct Row {
        int option, serial, result;
    } const rows[] = {{0, 0, 0}, {0, -2, 6}, {0, 3, 6}, {1, -2, 0}, {1, 3, 6}, {1, 0, 0}};
    for (const Row& row : rows) {
        ScriptedRig rig(false, 1);
        rig.formater->setInt(837, row.option);
        Strong<TestAudioDecoder> decoder = rig.make<TestAudioDecoder>();
        std::unique_ptr<KeyedBuffer> p(packet(0, row.serial));
        EXPECT_EQ(decoder->checkSerial(p.get()), row.result) << row.option << " " << row.serial;
        decoder->close();
    }
}

// Every fourth consecutive open is a software one; a stop or a parameter
// reset starts counting again.
TEST(DecoderControlTest, TheFourthConsecutiveOpenIsForcedSoftware) {
    ScriptedRig rig;
    Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
    ASSERT_EQ(decoder->open(), 0);
    Strong<RefParameter> parameter(videoParameter(25, 1));
    auto openTimes = [&](int n) {
        for (int i = 0; i < n; ++i) {
            Light<AVCodecer> held;
            ASSERT_EQ(decoder->openCodec(parameter, held), 0);
            held->close();
        }
    };
    openTimes(5);
    EXPECT_EQ(rig.factory->flags(), (std::vector<int>{0, 0, 0, 1, 0}));
    decoder->stop();
    openTimes(4);
    EXPECT_EQ(rig.factory->flags(), (std::vector<int>{0, 0, 0, 1, 0, 0, 0, 0, 1}));
    openTimes(2);
    ASSERT_EQ(decoder->resetCodec(videoParameter(25, 1)), 0); // counts from 0: one open
    openTimes(3);
    EXPECT_EQ(rig.factory->flags(), (std::vector<int>{0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
    decoder->close();
}

// A reopen that the factory refuses posts -499981; the decode loop ends.
TEST(DecoderControlTest, AFailedReopenIsReportedAndEndsTheLoop) {
    ScriptedRig rig;
    rig.setup = [](ScriptedCodecer& c, int call) { c.openResult = call == 1 ? -7 : 0; };
    LogCapture logs(LogCapture::kOutputOn);
    Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
    ASSERT_EQ(decoder->open(), 0);
    rig.formater->push(0, videoParameter(25, 1));
    rig.formater->push(0, packet(0, 0, true));
    rig.formater->push(0, videoParameter(30, 1));
    rig.formater->push(0, packet(40, 0, true));
    ASSERT_EQ(decoder->start(), 0);
    EXPECT_TRUE(waitFor([&] { return decoder->getState() == 7; }));
    EXPECT_EQ(rig.looper->errors(), (std::vector<int>{AVDecoder::kErrCodecOpen}));
    EXPECT_TRUE(zvtest::hasLine(logs.take(), "open failed :-7"));
    // The parameters of the failed reopen stay current; the old codecer is retired.
    EXPECT_FALSE(decoder->mainCodecer());
    EXPECT_EQ(decoder->retiredCount(), 1u);
    decoder->stop();
    decoder->close();
}

// A reopen whose codecer opens (and starts) but fails when the decoder
// starts it: the failure is reported and the old stream parameters are
// current again, so the same parameters arriving once more are taken as
// unchanged.
TEST(DecoderControlTest, AFailedStartRestoresTheOldParameters) {
    ScriptedRig rig;
    rig.setup = [](ScriptedCodecer& c, int call) { c.failingStart = call == 1 ? 2 : 0; };
    Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
    ASSERT_EQ(decoder->open(), 0);
    ASSERT_EQ(decoder->resetCodec(videoParameter(25, 1, 0, false)), 0);
    const Strong<RefParameter> first = decoder->currentParameter();
    ASSERT_TRUE(first);

    EXPECT_EQ(decoder->resetCodec(videoParameter(30, 1)), -9);
    EXPECT_EQ(rig.looper->errors(), (std::vector<int>{AVDecoder::kErrCodecOpen}));
    ASSERT_TRUE(decoder->currentParameter());
    EXPECT_EQ(decoder->currentParameter().get(), first.get());
    AVIntPair rate{0, 0};
    decoder->currentParameter()->getValue(39, &rate, sizeof(rate));
    EXPECT_EQ(rate.num, 25);

    ASSERT_EQ(decoder->resetCodec(videoParameter(25, 1, 0, false)), 0);
    EXPECT_EQ(rig.factory->calls().size(), 2u) << "no third codecer for unchanged parameters";
    decoder->close();
}

// An audio software codecer that cannot open: its own code, then -499981.
TEST(DecoderControlTest, AnAudioOpenFailurePostsTheCodecersCode) {
    ScriptedRig rig(false, 1);
    rig.setup = [](ScriptedCodecer& c, int) { c.openResult = -499981; };
    Strong<TestAudioDecoder> decoder = rig.make<TestAudioDecoder>();
    ASSERT_EQ(decoder->open(), 0);
    EXPECT_NE(decoder->resetCodec(audioParameter(48000)), 0);
    EXPECT_EQ(rig.looper->errors(), (std::vector<int>{-499981, AVDecoder::kErrCodecOpen}));
    EXPECT_EQ(rig.looper->posted(kMsgIsError)[0].parameter, 6);
    decoder->close();
}

// Equal parameters without the force flag do not reopen.
TEST(DecoderControlTest, EqualParametersAreDropped) {
    ScriptedRig rig;
    Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
    ASSERT_EQ(decoder->open(), 0);
    ASSERT_EQ(decoder->resetCodec(videoParameter(25, 1, 0, false)), 0);
    ASSERT_EQ(decoder->resetCodec(videoParameter(25, 1, 0, false)), 0);
    EXPECT_EQ(rig.factory->calls().size(), 1u);
    ASSERT_EQ(decoder->resetCodec(videoParameter(25, 1, 0, true)), 0);
    EXPECT_EQ(rig.factory->calls().size(), 2u);
    EXPECT_GT(decoder->getInt64Value(479, 0), 0ULL);
    EXPECT_GT(decoder->getInt64Value(480, 0), 0ULL);
    decoder->close();
}

// ----------------------------------------------------------- loudness

class Samples : public KeyedBuffer {
public:
    template <class T>
    explicit Samples(const std::vector<T>& values, int perChannel) : KeyedBuffer(kBufferAudio) {
        mBytes.resize(values.size() * sizeof(T));
        if (!values.empty()) std::memcpy(mBytes.data(), values.data(), mBytes.size());
        ints[53] = perChannel;
        ptrs[266] = values.empty() ? 0 : reinterpret_cast<long>(mBytes.data());
    }

private:
    std::vector<unsigned char> mBytes;
};

TEST(DecoderControlTest, LoudnessOverFiveSecondWindows) {
    struct Row {
        const char* name;
        int format;
        std::function<Samples*()> frame;
        int db;
    } const rows[] = {
        {"16-bit silence", 1, [] { return new Samples(std::vector<int16_t>(2048, 0), 1024); }, 200},
        {"16-bit full scale", 1, [] { return new Samples(std::vector<int16_t>(2048, 32767), 1024); }, 0},
        {"float half", 3, [] { return new Samples(std::vector<float>(1024, 0.5f), 1024); }, 6},
        {"planar float eighth", 8, [] { return new Samples(std::vector<float>(1024, 0.125f), 1024); }, 18},
        {"another format counts as silence", 2, [] { return new Samples(std::vector<int32_t>(1024, 5), 1024); },
         200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedRig rig(false, 1);
        rig.formater->setInt(25289, 1);
        Strong<TestAudioDecoder> decoder = rig.make<TestAudioDecoder>();
        ASSERT_TRUE(decoder->rmsMonitorEnabled());
        ASSERT_EQ(decoder->open(), 0);
        AudioParameter* parameter = audioParameter(48000);
        parameter->setIntValue(52, row.format);
        ASSERT_EQ(decoder->resetCodec(parameter), 0);
        auto feed = [&](long long at) {
            decoder->clock = at;
            std::unique_ptr<Samples> f(row.frame());
            decoder->monitorAudio(f.get());
        };
        feed(1000); // opens the window
        feed(3000);
        feed(6000); // 5000 ms after the start: not yet over
        EXPECT_EQ(decoder->getIntValue(1144, 7), -1);
        feed(6001);
        EXPECT_EQ(decoder->getIntValue(1144, 7), row.db);
        EXPECT_EQ(decoder->getIntValue(1144, 7), -1); // read and reset
        decoder->close();
    }
}

TEST(DecoderControlTest, AWindowWithoutSamplesKeepsTheLoudness) {
    ScriptedRig rig(false, 1);
    rig.formater->setInt(25289, 1);
    Strong<TestAudioDecoder> decoder = rig.make<TestAudioDecoder>();
    ASSERT_EQ(decoder->open(), 0);
    AudioParameter* parameter = audioParameter(48000);
    parameter->setIntValue(52, 1);
    ASSERT_EQ(decoder->resetCodec(parameter), 0);
    LogCapture logs(LogCapture::kOutputOn);
    auto feed = [&](long long at, std::vector<int16_t> values, int n) {
        decoder->clock = at;
        Samples f(values, n);
        decoder->monitorAudio(&f);
    };
    feed(0, std::vector<int16_t>(1024, 0), 1024);
    feed(5001, std::vector<int16_t>(1024, 0), 1024); // window closes: 200
    feed(8000, std::vector<int16_t>(4, 0), 0);
    feed(10002, std::vector<int16_t>(4, 0), 0); // no samples: logged -1, 200 stays
    feed(10500, {}, 1024);                     // no data: nothing counted, window not checked
    EXPECT_EQ(decoder->getIntValue(1144, 7), 200);
    const auto lines = logs.take();
    EXPECT_TRUE(zvtest::hasLine(lines, "audio decoder rms db is 200"));
    EXPECT_TRUE(zvtest::hasLine(lines, "audio decoder rms db is -1"));
    decoder->close();
}

// --------------------------------------------------------- written controls

TEST(DecoderControlTest, ControlsWrittenByThePlayer) {
    ScriptedRig rig(true);
    Omitted o(rig);
    rig.formater->push(0, videoParameter(25, 1));
    rig.formater->push(0, packet(0, 0, true));
    o.pullAll();
    ScriptedCodecer* codec = rig.codec();
    ASSERT_NE(codec, nullptr);
    codec->controls.clear();
    // Passed to the codecer: 18, 38-42, 50, 51, 59, 66; the others are not.
    for (int code : {18, 38, 39, 40, 41, 42, 50, 51, 59, 66, 3, 4, 16, 26, 29, 53, 77}) {
        AVCtlPack1 control(code, 931, 0);
        EXPECT_EQ(o.decoder->write(&control), 0) << code;
    }
    EXPECT_EQ(codec->controls, (std::vector<int>{18, 38, 39, 40, 41, 42, 50, 51, 59, 66}));

    // Code 1 sets the serial.
    AVCtlPack1 serial(kCtlSeek, 96, 9);
    o.decoder->write(&serial);
    EXPECT_EQ(o.decoder->serial(), 9);
}

// The frame-rate list (pointer key 538) records each estimate while control
// 50 has it on, at most 121 entries and 600 bytes.
TEST(DecoderControlTest, TheFrameRateListStopsAt121EntriesOr600Bytes) {
    struct Row {
        int stepMs;
        bool entryLimit;
    } const rows[] = {
        {200, true}, // entries like "6.0,": 121 entries come first
        {1, false},  // entries like "1008.3,": 600 bytes come first
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stepMs);
        ScriptedRig rig(true);
        Omitted o(rig);
        EXPECT_EQ(o.decoder->getPtrValue(538), 0);
        AVCtlPack0 record(kCtlWrapperMessage);
        o.decoder->write(&record);
        for (int i = 0; i < 300; ++i) {
            o.decoder->clock = 10000 + static_cast<long long>(i) * row.stepMs;
            o.decoder->write(frame(kBufferVideo, i, 0));
            AVBuffer* b = nullptr;
            while (o.decoder->read(b, 0x7fff) == 0) b->giveBack();
        }
        const char* list = reinterpret_cast<const char*>(o.decoder->getPtrValue(538));
        ASSERT_NE(list, nullptr);
        const std::string text(list);
        const int entries = static_cast<int>(std::count(text.begin(), text.end(), ','));
        EXPECT_LT(text.size(), 600u);
        if (row.entryLimit) {
            EXPECT_EQ(entries, 121);
        } else {
            EXPECT_LT(entries, 121);
            EXPECT_GE(text.size() + std::strlen("1008.3,"), 600u); // no room for another entry
        }
        // The estimate: samples per second over the window.
        EXPECT_NEAR(o.decoder->getIntValue(537, 0), 1000 / row.stepMs, 1000 / row.stepMs / 10 + 1);
        // Control 51 stops the recording; 50 starts a new list.
        AVCtlPack0 stop(kCtlWrapperMessage2);
        o.decoder->write(&stop);
        o.decoder->write(frame(kBufferVideo, 400, 0));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.decoder->getPtrValue(538))), text);
        o.decoder->write(&record);
        EXPECT_EQ(o.decoder->getPtrValue(538), 0);
        AVBuffer* b = nullptr;
        while (o.decoder->read(b, 0x7fff) == 0) b->giveBack();
    }
}

// While paused (control 3) or buffering (26) frames are not counted; the
// estimate needs more than three frames.
TEST(DecoderControlTest, TheEstimatePausesAndNeedsFourFrames) {
    ScriptedRig rig(true);
    Omitted o(rig);
    auto feed = [&](long long at) {
        o.decoder->clock = at;
        o.decoder->write(frame(kBufferVideo, at, 0));
        AVBuffer* b = nullptr;
        while (o.decoder->read(b, 0x7fff) == 0) b->giveBack();
    };
    feed(1000);
    feed(1040);
    EXPECT_EQ(o.decoder->getIntValue(537, -1), 0); // two samples: the last estimate
    feed(1080);
    feed(1120);
    const int estimate = o.decoder->getIntValue(537, -1);
    EXPECT_NEAR(estimate, 33, 1); // 4 frames over 120 ms
    AVCtlPack0 pause(kCtlPause);
    o.decoder->write(&pause);
    feed(1160);
    EXPECT_EQ(o.decoder->getIntValue(537, -1), estimate);
    AVCtlPack0 resume(kCtlResume);
    o.decoder->write(&resume);
    AVCtlPack0 buffering(kCtlBufferingStarted);
    o.decoder->write(&buffering);
    feed(1200);
    EXPECT_EQ(o.decoder->getIntValue(537, -1), estimate);
}

// ------------------------------------------------------------------- SEI

class SeiSink : public SeiReceiverTrait {
public:
    void onSeiPayload(int size, const char* data) override { payloads.emplace_back(data, static_cast<size_t>(size)); }
    std::vector<std::string> payloads;
};

std::vector<std::string> gCallbackPayloads;
void seiCallback(RefPtr<AVOsWrapper>&, int size, const char* data) {
    gCallbackPayloads.emplace_back(data, static_cast<size_t>(size));
}

AVBuffer* sei(int type, const std::string& payload) {
    auto* b = new AVCtl64Pack2(kCtlSei, 67, 40, 1139, static_cast<unsigned long long>(type));
    b->fill(reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size()), 0);
    return b;
}

TEST(DecoderControlTest, SeiBeforeTheFirstPictureGoesToTheHost) {
    struct Row {
        const char* name;
        bool trait, callback, refuse;
        long long rendered;
        int type;
        bool toHost, posted, queued;
    } const rows[] = {
        {"trait, type 5", true, false, false, 0, 5, true, true, false},
        {"trait, type 100", true, false, false, 0, 100, true, true, false},
        {"trait, type 1: only posted", true, false, false, 0, 1, false, true, false},
        {"callback without trait", false, true, false, 0, 5, true, true, false},
        {"post refused: queued", true, false, true, 0, 5, true, false, true},
        {"after the first picture: queued", true, false, false, 1, 5, false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        gCallbackPayloads.clear();
        ScriptedRig rig(true);
        rig.formater->setInt(25115, 1);
        rig.formater->setInt64(436, row.rendered);
        RefPtr<SeiSink> sink = RefPtr<SeiSink>::makeNew();
        if (row.trait) {
            auto traits = RefPtr<OneTrait>::makeNew();
            traits->trait = sink;
            rig.store->traits = traits;
        }
        if (row.callback) rig.formater->setPtr(1063, reinterpret_cast<long>(&seiCallback));
        Omitted o(rig);
        rig.looper->refuse = row.refuse;
        o.decoder->write(sei(row.type, "hello"));
        const size_t toHost = sink->payloads.size() + gCallbackPayloads.size();
        EXPECT_EQ(toHost, row.toHost ? 1u : 0u);
        if (row.toHost) {
            const std::string got = row.trait ? sink->payloads[0] : gCallbackPayloads[0];
            EXPECT_EQ(got, "hello");
        }
        const auto posted = rig.looper->posted(kMsgIsSeiNeedToNotify);
        EXPECT_EQ(posted.size(), row.posted ? 1u : 0u);
        if (row.posted) {
            EXPECT_EQ(posted[0].code, 19);
            EXPECT_EQ(posted[0].parameter, row.type);
            EXPECT_EQ(posted[0].payloadSize, 5u);
        }
        AVBuffer* b = nullptr;
        const int r = o.decoder->read(b, 0x7fff);
        EXPECT_EQ(r == 0, row.queued);
        if (b) {
            EXPECT_EQ(b->getIntValue(kCtlKeyCode, -1), kCtlSei);
            b->giveBack();
        }
        rig.looper->refuse = false;
    }
}

// Parameter sets (control 43) with data are posted as notification 33; an
// empty one is given back.
TEST(DecoderControlTest, ParameterSetsArePostedWhenTheyCarryData) {
    ScriptedRig rig(true);
    Omitted o(rig);
    auto* sets = new AVCtl64Pack1(kCtlParameterSets, 67, 0);
    const unsigned char text[] = "0164001F";
    sets->fill(text, sizeof(text), 0);
    o.decoder->write(sets);
    o.decoder->write(new AVCtl64Pack1(kCtlParameterSets, 67, 0));
    const auto notes = rig.looper->posted(kMsgIsNotify);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].code, 33);
    EXPECT_EQ(notes[0].payloadSize, sizeof(text));
}

// ------------------------------------------------------------ pads, values

TEST(DecoderControlTest, ValuesAndQueries) {
    ScriptedRig rig(true);
    rig.formater->setInt(3333, 77);
    Omitted o(rig);
    RefPtr<AVStreamPad> pad = o.puller->pad;
    // Thread-omitted, and its state, as the puller asks.
    EXPECT_EQ(pad->sendQuery(1041, 9), 1);
    EXPECT_EQ(pad->sendQuery(1042, 9), 1);
    EXPECT_EQ(pad->sendQuery(1043, 9), 9);
    EXPECT_EQ(pad->queryIntValue(1180, -1), 3);
    // Keys it does not hold go on to the reader (and the player behind it).
    EXPECT_EQ(pad->queryIntValue(3333, -1), 77);
    EXPECT_EQ(o.decoder->getIntValue(3333, -1), 77);
    // Stored values.
    EXPECT_EQ(o.decoder->setIntValue(602, 5), 0);
    EXPECT_EQ(o.decoder->getIntValue(603, 0), 5);
    EXPECT_EQ(o.decoder->getIntValue(604, 0), 5);
    EXPECT_EQ(o.decoder->setIntValue(946, 12), 0);
    EXPECT_EQ(o.decoder->getIntValue(946, 0), 12);
    EXPECT_EQ(o.decoder->setInt64Value(1131, 1234), 0);
    EXPECT_EQ(o.decoder->getInt64Value(1131, 0), 1234ULL);
    // 837 and unknown setters go upstream.
    EXPECT_EQ(o.decoder->setIntValue(837, 1), 0);
    ASSERT_FALSE(rig.formater->received.empty());
    EXPECT_EQ(rig.formater->received.back(), std::make_pair(837, 1));
    // No codecer yet: 1202 is refused, 276 answers 0, 128 answers 0.
    EXPECT_EQ(o.decoder->setIntValue(1202, 1), -1);
    EXPECT_EQ(o.decoder->getIntValue(276, -5), 0);
    EXPECT_EQ(o.decoder->getIntValue(128, -5), 0);
    // The configuration and metrics the codecers read.
    RefDyn<AVConfig> config;
    EXPECT_EQ(o.decoder->getRefDyn(179, config), 0);
    EXPECT_EQ(config.get(), rig.store->config.get());
    EXPECT_EQ(rig.store->metrics->playbackStage.load(), 7);
}

// With AVConfig 49060 == 2 the option store answers first.
TEST(DecoderControlTest, TheOptionStoreAnswersFirstWhenAsked) {
    ScriptedRig rig;
    rig.config(49060, 2);
    rig.store->setInt(155, 99);
    rig.store->setInt(25002, 4);
    rig.formater->setInt(25002, 8);
    Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
    EXPECT_EQ(decoder->getIntValue(155, 0), 99);
    EXPECT_EQ(decoder->getIntValue(25002, 0), 4);
    EXPECT_EQ(decoder->getIntValue(25002 | AVDecoder::kKeyAskedStore, 0), 8);
    decoder->close();
}

// An audio decoder asked to read video finds no pad: the loop ends without
// an error message.
TEST(DecoderControlTest, NoInputPadEndsTheLoopQuietly) {
    ScriptedRig rig(false, 1);
    LogCapture logs(LogCapture::kOutputOn);
    Strong<TestAudioDecoder> decoder = rig.make<TestAudioDecoder>();
    ASSERT_EQ(decoder->open(), 0);
    decoder->setIntValue(3, 0);
    ASSERT_EQ(decoder->start(), 0);
    EXPECT_TRUE(waitFor([&] { return decoder->getState() == 7; }));
    EXPECT_TRUE(zvtest::hasLine(logs.take(), "stream error: found no stream pad here!"));
    EXPECT_TRUE(rig.looper->errors().empty());
    decoder->stop();
    decoder->close();
}

// In progressive-pipeline mode the loader hears that the decoder is
// prepared; otherwise message 2 goes to the base player.
TEST(DecoderControlTest, PreparedGoesToTheLoaderInProgressiveMode) {
    for (bool progressive : {false, true}) {
        ScriptedRig rig(false, 1);
        auto loader = RefPtr<RecordingLoader>::makeNew();
        rig.store->loader = loader;
        if (progressive) rig.config(49050, 3);
        Strong<TestAudioDecoder> decoder = rig.make<TestAudioDecoder>();
        ASSERT_EQ(decoder->open(), 0);
        ASSERT_EQ(decoder->start(), 0);
        EXPECT_TRUE(waitFor([&] { return progressive ? !loader->prepared().empty() : !rig.looper->posted().empty(); }));
        rig.formater->finish();
        decoder->stop();
        decoder->close();
        if (progressive) {
            EXPECT_EQ(loader->prepared(), (std::vector<int>{1}));
            EXPECT_TRUE(rig.looper->posted(kMsgIsCodecPrepared).empty());
        } else {
            ASSERT_EQ(rig.looper->posted(kMsgIsCodecPrepared).size(), 1u);
            EXPECT_EQ(rig.looper->posted(kMsgIsCodecPrepared)[0].target, kModuleBasePlayer);
            EXPECT_EQ(rig.looper->posted(kMsgIsCodecPrepared)[0].source, kModuleAudioDecoder);
        }
    }
}

// A flush control reaches the codecer; for video it also goes upstream
// when the codecer asks for it (key 1149).
TEST(DecoderControlTest, FlushReachesTheCodecer) {
    ScriptedRig rig(true);
    Omitted o(rig);
    rig.formater->push(0, videoParameter(25, 1));
    rig.formater->push(0, packet(0, 0, true));
    rig.formater->push(0, new AVCtlPack0(kCtlFlushCodec));
    rig.formater->push(0, new AVCtlPack1(kCtlBlank, 96, 0));
    rig.formater->push(0, new AVCtlPack1(kCtlBlank, 96, 4)); // another serial: given back
    const std::vector<Out> out = o.pullAll();
    EXPECT_EQ(controlCodes(out), (std::vector<int>{14, kCtlBlank}));
    EXPECT_EQ(rig.codec()->flushes, 1);
    for (const auto& e : rig.formater->events()) EXPECT_NE(e.code, kCtlFlushCodec);
}

} // namespace
