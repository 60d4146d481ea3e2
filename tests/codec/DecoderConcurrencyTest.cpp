// The decoder modules across threads: stops and signals while readers,
// the decode thread or the pre-demux sleep wait; the switch to a hardware
// codecer that delivers frames from a thread of its own; frames that
// outlive their decoder.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/codec/CodecTestUtil.h"
#include "tests/codec/DecoderTestUtil.h"

namespace {

using namespace zvtest::dec;
using com::xq::zvm::AVBuffer;
using zvtest::LogCapture;
using zvtest::PacketFile;
using zvtest::PacketList;

template <class D>
class Probe : public Exposed<D> {
public:
    using Exposed<D>::Exposed;
    using D::mQueue;
    using D::mThread;
};

constexpr auto kLong = std::chrono::seconds(30);

bool ready(std::future<int>& f) { return f.wait_for(kLong) == std::future_status::ready; }

// A reader blocked on an empty queue returns -1 once the decoder stops,
// while the decode thread is still blocked upstream.
TEST(DecoderConcurrencyTest, AStopReleasesABlockedReader) {
    Rig rig;
    Strong<Probe<VideoDecoder>> decoder = rig.make<Probe<VideoDecoder>>();
    ASSERT_EQ(decoder->open(), 0);
    ASSERT_EQ(decoder->start(), 0);
    ASSERT_TRUE(waitFor([&] { return rig.formater->waitingPulls() == 1; }));
    std::future<int> reader = std::async(std::launch::async, [&] {
        AVBuffer* b = nullptr;
        const int r = decoder->read(b, 0);
        if (b) b->giveBack();
        return r;
    });
    ASSERT_TRUE(waitFor([&] { return decoder->mQueue.waiters() == 1; }));
    std::future<void> stopper = std::async(std::launch::async, [&] { decoder->stop(); });
    ASSERT_TRUE(ready(reader));
    EXPECT_EQ(reader.get(), -1);
    // stop() waits for the decode thread, which leaves once upstream lets go.
    rig.formater->finish();
    ASSERT_EQ(stopper.wait_for(kLong), std::future_status::ready);
    EXPECT_TRUE(decoder->mThread->isFinished());
    decoder->close();
}

// The signal control: state 5, readers released, the fast flag kept.
TEST(DecoderConcurrencyTest, TheSignalControlReleasesReaders) {
    Rig rig;
    Strong<Probe<VideoDecoder>> decoder = rig.make<Probe<VideoDecoder>>();
    ASSERT_EQ(decoder->open(), 0);
    ASSERT_EQ(decoder->start(), 0);
    std::future<int> reader = std::async(std::launch::async, [&] {
        AVBuffer* b = nullptr;
        const int r = decoder->read(b, 0);
        if (b) b->giveBack();
        return r;
    });
    ASSERT_TRUE(waitFor([&] { return decoder->mQueue.waiters() == 1; }));
    AVCtlPack1 signal(kCtlSignalStop, 410, 1);
    EXPECT_EQ(decoder->write(&signal), 0);
    ASSERT_TRUE(ready(reader));
    EXPECT_EQ(reader.get(), -1);
    EXPECT_EQ(decoder->getState(), 5);
    EXPECT_EQ(decoder->getIntValue(420, 0), 1);
    rig.formater->finish();
    decoder->stop();
    decoder->close();
}

// With AVConfig 49014 bit value 4 the stop does not wait for the decode
// thread; the close does, before it closes the codecer.
TEST(DecoderConcurrencyTest, WithoutJoinTheCloseWaitsForTheThread) {
    Rig rig;
    rig.config(49014, 4);
    Strong<Probe<VideoDecoder>> decoder = rig.make<Probe<VideoDecoder>>();
    ASSERT_EQ(decoder->open(), 0);
    rig.formater->push(0, videoParameter(25, 1));
    ASSERT_EQ(decoder->start(), 0);
    ASSERT_TRUE(waitFor([&] { return rig.formater->waitingPulls() == 1; }));
    decoder->stop(); // returns with the thread still waiting upstream
    EXPECT_EQ(rig.formater->waitingPulls(), 1);
    EXPECT_FALSE(decoder->mThread->isFinished());
    std::future<void> closer = std::async(std::launch::async, [&] { decoder->close(); });
    rig.formater->finish();
    ASSERT_EQ(closer.wait_for(kLong), std::future_status::ready);
    EXPECT_TRUE(decoder->mThread->isFinished());
    EXPECT_EQ(decoder->getState(), 0);
}

// The pre-demux wait (option 25274 with the player's auto pause, key 554):
// the decode thread sleeps in slices until the pause ends; a stop ends the
// wait, and so does the end of the pause with control 59.
TEST(DecoderConcurrencyTest, ThePreDemuxSleepEndsAtStopOrWhenThePauseEnds) {
    for (bool byStop : {true, false}) {
        SCOPED_TRACE(byStop ? "stop" : "pause ends");
        Rig rig;
        rig.formater->setInt(25274, 1);
        rig.formater->setInt(554, 1);
        LogCapture logs(LogCapture::kOutputOn);
        Strong<Probe<VideoDecoder>> decoder = rig.make<Probe<VideoDecoder>>();
        ASSERT_EQ(decoder->open(), 0);
        ASSERT_EQ(decoder->start(), 0);
        ASSERT_TRUE(waitFor([&] { return rig.formater->queries(554) >= 4; })); // sleeping in slices
        EXPECT_EQ(rig.formater->waitingPulls(), 0);
        if (byStop) {
            decoder->stop();
            EXPECT_TRUE(decoder->mThread->isFinished());
        } else {
            rig.formater->setInt(554, 0);
            AVCtlPack0 play(kCtlPlay);
            decoder->write(&play);
            // Decoding starts: the thread pulls.
            ASSERT_TRUE(waitFor([&] { return rig.formater->waitingPulls() == 1; }));
            rig.formater->finish();
            decoder->stop();
        }
        const auto lines = logs.take();
        EXPECT_TRUE(zvtest::hasLine(lines, "predemux enable: 1, decoder auto pause: 1"));
        EXPECT_TRUE(zvtest::hasLine(lines, "predemux sleep end"));
        EXPECT_TRUE(zvtest::hasLine(lines, byStop ? "predemux wakeup" : "predemux ContinueDecodeCtl continue decode wakeup"));
        decoder->close();
    }
}

// The second (hardware) codecer delivers frames from its own thread: those
// before the switch point are dropped, the one at it waits until the decode
// thread has switched, and the pictures come out once each, in order.
TEST(DecoderConcurrencyTest, TheHardwareCodecerTakesOverAtAKeyFrame) {
    Rig rig;
    rig.formater->setInt(126, 0);
    ScriptedCodecer* software = nullptr;
    PushingCodecer* hardware = nullptr;
    rig.factory->make = [&](int, int, int call) -> Light<AVCodecer> {
        if (call == 0) {
            auto codec = Light<AVCodecer>::makeNew<ScriptedCodecer>(2, false);
            software = static_cast<ScriptedCodecer*>(codec.get());
            software->keepPackets = true;
            return codec;
        }
        auto codec = Light<AVCodecer>::makeNew<PushingCodecer>();
        hardware = static_cast<PushingCodecer*>(codec.get());
        return codec;
    };
    LogCapture logs(LogCapture::kOutputOn);
    Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
    decoder->secondAfterPrepare = true;
    ASSERT_EQ(decoder->open(), 0);
    rig.formater->push(0, videoParameter(25, 1));
    std::vector<long long> expected;
    for (int i = 0; i < 10; ++i) {
        rig.formater->push(0, packet(40 * i, 0, i % 2 == 0));
        expected.push_back(40 * i);
    }
    rig.formater->push(0, endOfStream(0));
    ASSERT_EQ(decoder->start(), 0);
    const std::vector<Out> out = drain(decoder.get());
    EXPECT_EQ(framePts(out), expected);
    EXPECT_TRUE(isEnd(out.back()));
    ASSERT_NE(hardware, nullptr);
    EXPECT_EQ(decoder->mainCodecer().get(), hardware);
    EXPECT_FALSE(decoder->secondCodecer());
    EXPECT_EQ(decoder->retiredCount(), 1u); // the software codecer
    // The hardware codecer got the packet kept since key frame 0, then
    // every packet from 40 on.
    EXPECT_EQ(hardware->writes.load(), 10);
    const auto lines = logs.take();
    EXPECT_TRUE(zvtest::hasLine(lines, "video decoder switch point pts:80"));
    EXPECT_TRUE(zvtest::hasLine(lines, "Finish video decoder switch."));
    EXPECT_TRUE(rig.looper->errors().empty());
    decoder->stop();
    decoder->close();
}

// A hardware frame older than the switch point is dropped at once; one at
// or past it waits on the decoder until the switch (or a stop) ends the wait.
TEST(DecoderConcurrencyTest, HardwareFramesWaitForTheSwitch) {
    for (bool bySwitch : {true, false}) {
        SCOPED_TRACE(bySwitch ? "switch" : "stop");
        Rig rig;
        rig.config(49027, 2);
        LogCapture logs(LogCapture::kOutputOn);
        std::atomic<bool> waiting{false};
        logs.onLine([&](const std::string& line) {
            if (line.find("waiting for avdecoder finish switch.") != std::string::npos) waiting = true;
        });
        Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
        ASSERT_EQ(decoder->open(), 0);
        ASSERT_EQ(decoder->start(), 0);
        decoder->mSecondDecoderState.store(1);
        decoder->mSwitchPoint.store(100);

        const int live = KeyedBuffer::sLive.load();
        EXPECT_EQ(decoder->write(frame(kBufferVideo, 60, 0)), 0);
        EXPECT_EQ(KeyedBuffer::sLive.load(), live); // given back without waiting
        EXPECT_FALSE(waiting.load());

        std::future<int> writer =
            std::async(std::launch::async, [&] { return decoder->write(frame(kBufferVideo, 100, 0)); });
        ASSERT_TRUE(waitFor([&] { return waiting.load(); }));
        EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        if (bySwitch) {
            decoder->switchVideoDecoder();
        } else {
            decoder->stop();
        }
        ASSERT_TRUE(ready(writer));
        EXPECT_EQ(writer.get(), 0);
        if (bySwitch) {
            AVBuffer* b = nullptr;
            ASSERT_EQ(decoder->read(b, 0x7fff), 0);
            EXPECT_EQ(b->getInt64Value(67, 0), 100ULL);
            EXPECT_EQ(b->getIntValue(284, 0), 3);
            b->giveBack();
            EXPECT_EQ(decoder->secondDecoderState(), 0);
            // Late frames from before the point are still dropped, until a
            // flush starts the pictures anew.
            EXPECT_EQ(decoder->write(frame(kBufferVideo, 80, 0)), 0);
            EXPECT_EQ(KeyedBuffer::sLive.load(), live);
            decoder->flushCodec(nullptr, 1);
            EXPECT_EQ(decoder->write(frame(kBufferVideo, 80, 0)), 0);
            ASSERT_EQ(decoder->read(b, 0x7fff), 0);
            EXPECT_EQ(b->getInt64Value(67, 0), 80ULL);
            b->giveBack();
        }
        decoder->stop();
        decoder->close();
        EXPECT_EQ(KeyedBuffer::sLive.load(), live);
    }
}

// Frames still held downstream when the decoder stops, closes and goes away
// return to their codecer's pool afterwards without harm.
TEST(DecoderConcurrencyTest, FramesOutliveTheirDecoder) {
    ZV_REQUIRE_MEDIA("codec-h264-bframes.mp4");
    PacketFile file(zvtest::mediaPath("codec-h264-bframes.mp4"), AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(file.ok());
    const PacketList packets = file.readAll(true);
    std::vector<AVBuffer*> held;
    std::vector<std::string> hashes;
    {
        Rig rig;
        // One decoding thread: FFmpeg's frame threads synchronise in ways the
        // thread sanitizer does not see through the uninstrumented library.
        rig.config(42872, 1);
        Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
        ASSERT_EQ(decoder->open(), 0);
        rig.formater->push(0, file.parameter(0)->clone());
        for (const auto& p : packets) rig.formater->push(0, demuxerPacket(*p));
        ASSERT_EQ(decoder->start(), 0);
        // Take three pictures and keep them; the decoder runs on meanwhile.
        while (held.size() < 3) {
            AVBuffer* b = nullptr;
            ASSERT_EQ(decoder->read(b, 5000), 0);
            if (b->bufType() == kBufferVideo) {
                held.push_back(b);
                hashes.push_back(zvtest::pictureMd5(zvtest::frameOf(b)));
            } else {
                b->giveBack();
            }
        }
        rig.formater->finish();
        decoder->stop();
        decoder->close();
    }
    // The pictures are intact and go back to the pool of a codecer that
    // only they keep alive.
    const std::vector<std::string> reference = zvtest::readFramemd5(zvtest::mediaPath("codec-h264-bframes.framemd5"));
    ASSERT_GE(reference.size(), 3u);
    for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(zvtest::pictureMd5(zvtest::frameOf(held[i])), reference[i]);
        EXPECT_EQ(hashes[i], reference[i]);
        std::thread([b = held[i]] { b->giveBack(); }).join();
    }
}

// A codecer whose output thread writes a frame into the decoder while it
// holds the codecer's own lock, and whose stop() takes that lock, as the
// hardware codecer's reorder queue does.
class LockedOutputCodecer : public AVCodecer {
public:
    LockedOutputCodecer() : AVCodecer(2, 3, kOwner) {}

    int write(AVBuffer* buffer) override {
        if (buffer && buffer->bufType() != kBufferPacket) return AVCodecer::checkBuffer(buffer);
        return 0;
    }
    int read(AVBuffer*& out, int) override {
        out = nullptr;
        return 4;
    }
    void flush() override {}
    int getIntValue(int key, int defaultValue) const override {
        switch (valueKey(key)) {
        case 234: return 1;
        case 156: return 8;
        case 15: return 176;
        case 16: return 144;
        default: return AVCodecer::getIntValue(key, defaultValue);
        }
    }
    void stop() override {
        {
            std::lock_guard<std::mutex> lock(mFlagMutex);
            mStopEntered = true;
        }
        mFlagCond.notify_all();
        std::lock_guard<std::mutex> lock(mOutputMutex);
        AVCodecer::stop();
    }

    // Holds the output lock, tells `held`, waits until stop() began, then
    // writes one frame into the decoder.
    void deliverDuringStop(std::atomic<bool>& held) {
        std::lock_guard<std::mutex> output(mOutputMutex);
        held = true;
        {
            std::unique_lock<std::mutex> lock(mFlagMutex);
            mFlagCond.wait(lock, [&] { return mStopEntered; });
        }
        if (AVSource* target = parent()) target->write(frame(kBufferVideo, 0, 0));
    }

private:
    std::mutex mOutputMutex;
    std::mutex mFlagMutex;
    std::condition_variable mFlagCond;
    bool mStopEntered = false;
};

// stop() does not hold the codec lock while the codecer stops: a frame
// written by the codecer's output thread meanwhile gets through.
TEST(DecoderConcurrencyTest, AStopDoesNotBlockACodecerWritingAFrame) {
    Rig rig;
    std::atomic<LockedOutputCodecer*> made{nullptr};
    rig.factory->make = [&](int, int, int) -> Light<AVCodecer> {
        auto codec = Light<AVCodecer>::makeNew<LockedOutputCodecer>();
        made = static_cast<LockedOutputCodecer*>(codec.get());
        return codec;
    };
    Strong<TestVideoDecoder> decoder = rig.make<TestVideoDecoder>();
    ASSERT_EQ(decoder->open(), 0);
    rig.formater->push(0, videoParameter(25, 1));
    ASSERT_EQ(decoder->start(), 0);
    ASSERT_TRUE(waitFor([&] { return made.load() != nullptr && decoder->mainCodecer().get() == made.load(); }));
    LockedOutputCodecer* codec = made.load();
    std::atomic<bool> held{false};
    std::future<void> output = std::async(std::launch::async, [&] { codec->deliverDuringStop(held); });
    ASSERT_TRUE(waitFor([&] { return held.load(); }));
    std::future<void> stopper = std::async(std::launch::async, [&] { decoder->stop(); });
    EXPECT_EQ(output.wait_for(kLong), std::future_status::ready) << "the frame write and the stop block each other";
    rig.formater->finish();
    ASSERT_EQ(stopper.wait_for(kLong), std::future_status::ready);
    decoder->close();
}

} // namespace
