/*
 * Checks the pool that passes opened voices, with their output units still running, from one
 * player to the next. A voice goes in wrapped in an AVVoiceBuffer and comes out when its id,
 * format, rate and channels match; a different frame size is adjusted on the way out. Pooled
 * voices are detached from their outlet, and a taken one is attached to the taker's. The tests
 * give voices back for one outlet and take them for another, follow eviction and refusal through
 * state, reference and unit counts, and end with two threads sharing a pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/ZVGlobalConfig.h"
#include "platform/audiotoolbox/OutputUnit.h"
#include "player/audio/AUVoice.h"
#include "player/audio/AVVoicePool.h"
#include "tests/audio/VoiceTestSupport.h"
#include "tests/core/LogCapture.h"

namespace {

namespace at = zvplatform::audiotoolbox;
using com::xq::yqbkit::RefPtr;
using com::xq::zvm::Light;
using com::xq::zvm::Strong;
using com::xq::zvm::ZVGlobalConfig;
using com::xq::zvm::player::AUVoice;
using com::xq::zvm::player::AVBlockQueue;
using com::xq::zvm::player::AVVoice;
using com::xq::zvm::player::AVVoiceBuffer;
using com::xq::zvm::player::AVVoicePool;
using zvtest::FakeOutlet;
using zvtest::TestPcm;

// Units that play into nothing.
void quietOutput() {
    at::OutputSettings none;
    none.sink = at::OutputSinkKind::kNone;
    at::setOutputSettings(none);
}

// The pool size is read when a pool is made.
RefPtr<AVVoicePool> makePool(int globalSize) {
    // The size is read from a process-wide value, so it is changed just for the construction and
    // put back before the pool is used.
    const int old = ZVGlobalConfig::singleton()->getIntValue(9, 1);
    ZVGlobalConfig::singleton()->setIntValue(9, globalSize);
    RefPtr<AVVoicePool> pool = RefPtr<AVVoicePool>::makeNew();
    ZVGlobalConfig::singleton()->setIntValue(9, old);
    return pool;
}

// Pooled voices keep their output units running.
class VoicePoolConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        quietOutput();
        outlet = Light<FakeOutlet>::makeNew();
        outlet->stream(48000, 2, 1024, AV_SAMPLE_FMT_S16);
    }

    // An opened voice of the outlet's stream, started when asked.
    Light<AUVoice> voice(bool started, int frames = 1024) {
        outlet->setInt(53, frames);
        Light<AUVoice> v = Light<AUVoice>::makeNew(outlet.get());
        EXPECT_EQ(v->open(), 0);
        if (started) {
            EXPECT_EQ(v->start(), 0);
        }
        return v;
    }

    // Wraps the voice as the pool expects it. With `keep` null its unplayed blocks are not handed
    // back to the caller.
    static int push(AVVoicePool& pool, AVVoice* v, AVBlockQueue* keep = nullptr) {
        AVVoiceBuffer buffer;
        buffer.setStrong(AVVoiceBuffer::kKeyVoice, Strong<AVVoice>(v));
        return pool.pushVoiceBack(&buffer, keep);
    }

    // Asks on behalf of `other`, so a successful take also has to move the voice to a new parent.
    // The final 7 is the serial the voice goes on with; PCM written to it afterwards has to carry
    // the same one.
    int take(AVVoicePool& pool, Strong<AVVoice>& out, int frames = 1024, int voiceId = 306) {
        return pool.getReuseVoice(out, voiceId, AV_SAMPLE_FMT_S16, 48000, 2, frames, 0, 5000, other.get(), 7);
    }

    Light<FakeOutlet> outlet;
    Light<FakeOutlet> other = Light<FakeOutlet>::makeNew();
};

// Zero and negative sizes fall back to 2, while 3 is used as given. The shared pool must be the
// same object at each call.
TEST_F(VoicePoolConcurrency, SizeComesFromTheProcessWideValue) {
    EXPECT_EQ(makePool(0)->maximumSize(), 2);
    EXPECT_EQ(makePool(3)->maximumSize(), 3);
    EXPECT_EQ(makePool(-1)->maximumSize(), 2);
    EXPECT_EQ(AVVoicePool::getVoicePool().get(), AVVoicePool::getVoicePool().get());
}

TEST_F(VoicePoolConcurrency, EmptyPoolAnswersAtOnce) {
    zvtest::LogCapture log(zvtest::LogCapture::kOutputOn);
    RefPtr<AVVoicePool> pool = makePool(2);
    Strong<AVVoice> out;
    EXPECT_EQ(take(*pool, out), -1);
    EXPECT_FALSE(out);
    bool logged = false;
    for (const std::string& line : log.take()) logged = logged || line.find(">empty queue") != std::string::npos;
    EXPECT_TRUE(logged);
}

// The stopped voice is pushed first and the running one still comes out first, so running outranks
// age. The order of pushing matters: a running voice is refused when a running twin is pooled, but
// here the pooled twin is stopped.
TEST_F(VoicePoolConcurrency, RunningVoiceIsPreferred) {
    RefPtr<AVVoicePool> pool = makePool(2);
    Light<AUVoice> stopped = voice(false);
    Light<AUVoice> running = voice(true);
    ASSERT_EQ(push(*pool, stopped.get()), 0);
    ASSERT_EQ(push(*pool, running.get()), 0);
    EXPECT_EQ(running->getIntValue(1058, -1), 0); // detached while pooled
    Strong<AVVoice> out;
    ASSERT_EQ(take(*pool, out), 0);
    EXPECT_EQ(out.get(), running.get());
    EXPECT_EQ(running->parent(), other.get());
    EXPECT_EQ(running->getIntValue(1058, -1), 1);
    EXPECT_EQ(out->getIntValue(1059, -1), 1);
    // Then the stopped one of the same parameters.
    Strong<AVVoice> second;
    ASSERT_EQ(take(*pool, second), 0);
    EXPECT_EQ(second.get(), stopped.get());
    EXPECT_EQ(pool->size(), 0);
    running->close();
}

TEST_F(VoicePoolConcurrency, TakenVoiceIsPreparedForItsNewPlayer) {
    RefPtr<AVVoicePool> pool = makePool(2);
    Light<AUVoice> v = voice(true);
    com::xq::zvm::AVCtlPack0 pause(3); // a lazy pause left pending by the old player
    v->write(&pause);
    ASSERT_EQ(push(*pool, v.get()), 0);
    Strong<AVVoice> out;
    ASSERT_EQ(pool->getReuseVoice(out, 306, AV_SAMPLE_FMT_S16, 48000, 2, 1024, 1, 5000, other.get(), 7), 0);
    EXPECT_EQ(out->getIntValue(145, -1), 1);
    // The pending pause was reset: the next write does not stop the device.
    auto pcm = TestPcm::interleaved(std::vector<uint8_t>(4096, 1).data(), 4096, 2, 1024, AV_SAMPLE_FMT_S16, 7, 0);
    EXPECT_EQ(out->write(pcm.get()), 0);
    EXPECT_EQ(out->getState(), 3);
    // The frame carries serial 7, the one given to getReuseVoice(). Its whole 4096 bytes being
    // taken shows that the voice adopted that serial and neither paused nor dropped the frame.
    EXPECT_EQ(pcm->getOffset(), 4096u);
    EXPECT_EQ(other->setCountOf(386), 0);
    v->close();
}

// Each request differs from the pooled voice in one value: id, format, rate or channel count. A
// failed match leaves the voice in the pool, so the size stays 1.
TEST_F(VoicePoolConcurrency, OtherParametersDoNotMatch) {
    RefPtr<AVVoicePool> pool = makePool(4);
    Light<AUVoice> v = voice(true);
    ASSERT_EQ(push(*pool, v.get()), 0);
    Strong<AVVoice> out;
    EXPECT_EQ(pool->getReuseVoice(out, 308, AV_SAMPLE_FMT_S16, 48000, 2, 1024, 0, 0, other.get(), 0), -1);
    EXPECT_EQ(pool->getReuseVoice(out, 306, AV_SAMPLE_FMT_FLT, 48000, 2, 1024, 0, 0, other.get(), 0), -1);
    EXPECT_EQ(pool->getReuseVoice(out, 306, AV_SAMPLE_FMT_S16, 44100, 2, 1024, 0, 0, other.get(), 0), -1);
    EXPECT_EQ(pool->getReuseVoice(out, 306, AV_SAMPLE_FMT_S16, 48000, 1, 1024, 0, 0, other.get(), 0), -1);
    EXPECT_EQ(pool->size(), 1);
    v->close();
}

TEST_F(VoicePoolConcurrency, OtherFrameSizeIsResized) {
    RefPtr<AVVoicePool> pool = makePool(2);
    Light<AUVoice> v = voice(true, 1024);
    ASSERT_EQ(push(*pool, v.get()), 0);
    Strong<AVVoice> out;
    ASSERT_EQ(take(*pool, out, 2048), 0);
    EXPECT_EQ(out.get(), v.get());
    EXPECT_EQ(v->getIntValue(53, -1), 2048);
    // Two channels of two bytes each: 2048 samples need 8192 bytes, twice the 4096 the voice was
    // opened with.
    EXPECT_EQ(v->bufferSize(), 2048 * 4);
    EXPECT_EQ(v->getIntValue(1058, -1), 1);

    // A size the voice cannot take drops it from the pool.
    ASSERT_EQ(push(*pool, v.get()), 0);
    // `out` still holds the voice from the take above, so this also shows that a failing take
    // clears it.
    EXPECT_EQ(take(*pool, out, 0), -1);
    EXPECT_FALSE(out);
    EXPECT_EQ(pool->size(), 0);
    EXPECT_EQ(v->getState(), 0); // stopped and closed
}

// The frame sizes differ so that no voice counts as a twin of another and gets refused. With room
// for two, the third push closes the first voice and drops the pool's reference to it, without
// touching the two that stay.
TEST_F(VoicePoolConcurrency, ThirdVoiceEvictsTheOldest) {
    RefPtr<AVVoicePool> pool = makePool(2);
    const int live = at::liveUnitCount();
    Light<AUVoice> first = voice(true, 1024);
    Light<AUVoice> second = voice(true, 512);
    Light<AUVoice> third = voice(true, 256);
    ASSERT_EQ(push(*pool, first.get()), 0);
    ASSERT_EQ(push(*pool, second.get()), 0);
    const int before = first->refCount();
    ASSERT_EQ(push(*pool, third.get()), 0);
    EXPECT_EQ(pool->size(), 2);
    EXPECT_EQ(first->getState(), 0);           // stopped and closed
    EXPECT_EQ(first->refCount(), before - 1);  // and released by the pool
    EXPECT_EQ(at::liveUnitCount(), live + 2);  // its unit is gone
    EXPECT_EQ(second->getIntValue(1059, -1), 1);
    EXPECT_EQ(third->getIntValue(1059, -1), 1);
    pool = nullptr; // the pool's end stops and closes the rest
    EXPECT_EQ(second->getState(), 0);
    EXPECT_EQ(third->getState(), 0);
    EXPECT_EQ(at::liveUnitCount(), live);
}

// A refused push changes nothing: the pool keeps its one voice, and the refused one keeps running
// and has to be closed by its owner. A buffer without a voice and a null buffer are refused in the
// same way.
TEST_F(VoicePoolConcurrency, RepeatIsRefused) {
    RefPtr<AVVoicePool> pool = makePool(4);
    Light<AUVoice> a = voice(true);
    Light<AUVoice> b = voice(true);
    ASSERT_EQ(push(*pool, a.get()), 0);
    EXPECT_EQ(push(*pool, b.get()), -1); // a running twin is pooled
    EXPECT_EQ(push(*pool, a.get()), -1); // the same voice twice
    EXPECT_EQ(pool->size(), 1);
    EXPECT_EQ(b->getState(), 3);         // a refused voice stays the caller's
    AVVoiceBuffer empty;
    EXPECT_EQ(pool->pushVoiceBack(&empty, nullptr), -1);
    EXPECT_EQ(pool->pushVoiceBack(nullptr, nullptr), -1);
    a->close();
    b->close();
}

TEST_F(VoicePoolConcurrency, GivingBackKeepsUnplayedBlocksWhenAsked) {
    zvtest::Capture::Options options;
    options.held = true; // the device does not pull
    zvtest::Capture capture(options);
    RefPtr<AVVoicePool> pool = makePool(2);
    Light<AUVoice> v = voice(true);
    for (int i = 0; i < 3; ++i) {
        // The vector is a temporary that dies at the end of this statement, so the frame must hold
        // its own copy of the bytes.
        auto pcm = TestPcm::interleaved(std::vector<uint8_t>(4096, 3).data(), 4096, 2, 1024, AV_SAMPLE_FMT_S16, 0, i);
        ASSERT_EQ(v->write(pcm.get()), 0);
    }
    // Receives the three blocks that were never played. They move out of the voice, whose own
    // queue is then empty, so the next player does not hear them.
    AVBlockQueue kept;
    ASSERT_EQ(push(*pool, v.get(), &kept), 0);
    EXPECT_EQ(kept.count(), 3);
    EXPECT_EQ(v->queuedSamples(), 0);
    v->close();
}

// Deactivating stops the pooled voices and refuses new ones, but those already inside can still be
// taken. Activating again lets the voice refused before go in.
TEST_F(VoicePoolConcurrency, DeactivatedPoolRefusesButStillHandsOut) {
    RefPtr<AVVoicePool> pool = makePool(2);
    Light<AUVoice> a = voice(true);
    Light<AUVoice> b = voice(true, 512);
    ASSERT_EQ(push(*pool, a.get()), 0);
    pool->inActiveVoicePool();
    EXPECT_EQ(a->getState(), 6); // stopped, not closed
    EXPECT_EQ(push(*pool, b.get()), -1);
    Strong<AVVoice> out;
    ASSERT_EQ(take(*pool, out), 0);
    EXPECT_EQ(out.get(), a.get());
    pool->activeVoicePool();
    EXPECT_EQ(push(*pool, b.get()), 0);
    a->close();
    b->close();
}

// Two outlets give voices back and take them again at the same time.
TEST_F(VoicePoolConcurrency, TwoOutletsAtOnce) {
    RefPtr<AVVoicePool> pool = makePool(2);
    std::atomic<int> taken{0};
    // The two threads differ just in frame size, so each can be handed the voice the other gave
    // back, which then has to be resized while the other thread is using the pool.
    auto outletLoop = [&](int frames) {
        Light<FakeOutlet> outlet = Light<FakeOutlet>::makeNew();
        outlet->stream(48000, 2, frames, AV_SAMPLE_FMT_S16);
        Light<AUVoice> first = Light<AUVoice>::makeNew(outlet.get());
        ASSERT_EQ(first->open(), 0);
        ASSERT_EQ(first->start(), 0);
        Strong<AVVoice> current(first.get());
        // Releases the extra reference, so that from here on `current` and the pool are the only
        // owners.
        first = Light<AUVoice>();
        for (int i = 0; i < 40; ++i) {
            AVVoiceBuffer buffer;
            buffer.setStrong(AVVoiceBuffer::kKeyVoice, current);
            AVBlockQueue kept;
            // A refused voice still belongs to this thread, so it has to be stopped and closed
            // here before the reference is dropped; its unit would otherwise be left running.
            if (pool->pushVoiceBack(&buffer, &kept) != 0) {
                current->stop();
                current->close();
            }
            current.drop();
            if (pool->getReuseVoice(current, 306, AV_SAMPLE_FMT_S16, 48000, 2, frames, 0, 1000, outlet.get(), 0) ==
                0) {
                ++taken;
                continue;
            }
            // Reached when nothing suitable was pooled, for example because the other thread was
            // quicker; the round then goes on with a new voice.
            Light<AUVoice> fresh = Light<AUVoice>::makeNew(outlet.get());
            ASSERT_EQ(fresh->open(), 0);
            ASSERT_EQ(fresh->start(), 0);
            current.reset(fresh.get());
        }
        current->stop();
        current->close();
    };
    std::thread a(outletLoop, 1024);
    std::thread b(outletLoop, 512);
    a.join();
    b.join();
    // How many takes succeed depends on how the threads interleave, so just one success is
    // required.
    EXPECT_GT(taken.load(), 0);
    pool = nullptr;
}

} // namespace
