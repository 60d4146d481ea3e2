/*
 * Runs the base player through whole playbacks with scripted decoders and outlets. A
 * ScriptedDecoder hands out queued frames and controls, PlayPlayer's check steps put controls on
 * the stream queues, and its read takes buffers off them for the outlets. End controls mark their
 * stream in mStreamEnded, which syncStream consults to choose the next stream or report the end. A
 * frame given back lands in its FramePool, where its time is kept as proof that it was returned.
 * Playback may use several threads, so most records are atomic or locked.
 */
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/player/AVBasePlayerFakes.h"

namespace zvtest {
namespace bpplay {

using namespace zvtest::bp;

// Where given-back frames end: their presentation times are recorded, then
// they are deleted.
class FramePool : public AVRecycle {
public:
    // The time has to be read before the buffer is deleted. The inner scope frees the lock first,
    // so the destructor does not run under it. A buffer that answers no time is recorded as 0.
    int recycle(AVBuffer* buffer) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mBack.push_back(static_cast<long long>(buffer->getInt64Value(kCtlKeyTime, 0)));
        }
        delete buffer;
        return 0;
    }
    // A copy in the order of return, which may differ from the order of presentation.
    std::vector<long long> back() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBack;
    }

private:
    std::mutex mMutex;
    std::vector<long long> mBack;
};

// A decoded frame: presentation time (67), decoding time (68), serial (96).
class PlayFrame : public AVBuffer {
public:
    // Setting the pool as recycler is what sends the frame there when it is given back. The pool
    // is borrowed and has to outlive the frame.
    PlayFrame(int type, long long pts, long long dts, int serial, AVRecycle* pool)
        : AVBuffer(type), mPts(pts), mDts(dts), mSerial(serial) {
        setRecycle(pool);
    }
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        switch (key & 0xFFFF) {
        case kCtlKeyTime:
            return static_cast<unsigned long long>(mPts);
        case 68:
            return static_cast<unsigned long long>(mDts);
        default:
            return defaultValue;
        }
    }
    int getIntValue(int key, int defaultValue) const override {
        return (key & 0xFFFF) == kCtlKeySerial ? mSerial : defaultValue;
    }

private:
    long long mPts, mDts;
    int mSerial;
};

// A control buffer on the heap with a code, a serial and a stream.
class HeapControl : public AVBuffer {
public:
    // Sets no recycler of its own, unlike PlayFrame, so these controls are not entered in a
    // FramePool by construction.
    HeapControl(int code, int serial, int stream)
        : AVBuffer(kBufferControl), mCode(code), mSerial(serial), mStream(stream) {}
    int getIntValue(int key, int defaultValue) const override {
        switch (key & 0xFFFF) {
        case kCtlKeyCode:
            return mCode;
        case kCtlKeySerial:
            return mSerial;
        case kCtlKeyStreamIndex:
            return mStream;
        default:
            return defaultValue;
        }
    }

private:
    int mCode, mSerial, mStream;
};

// A decoder whose pulls (with or without callback) are served from a
// script; records the threads that pulled.
class ScriptedDecoder : public FakeModule {
public:
    ScriptedDecoder(int id) : FakeModule(id, 5) {}
    std::atomic<int> pulls{0};
    std::vector<std::thread::id> pullThreads;
    // Takes the same lock as the pulls, so a test can feed buffers while playback is running.
    void push(AVBuffer* b) {
        std::lock_guard<std::mutex> lock(mutex);
        buffers.push_back(b);
    }
    int dataRequested(com::xq::yqbkit::Scoped<AVStreamPad>& pad, AVBuffer*& out, int arg) override {
        // Counts the attempt before looking at the queue, so pulls that find it empty and return
        // -1 are included.
        ++pulls;
        {
            // The scope must close before the base call below, which locks the same non-recursive
            // mutex; holding it across that call would deadlock.
            std::lock_guard<std::mutex> lock(mutex);
            pullThreads.push_back(std::this_thread::get_id());
        }
        return FakeModule::dataRequested(pad, out, arg);
    }
    int dataRequested(com::xq::yqbkit::Scoped<AVStreamPad>& pad, AVBuffer*& out, AVBufferCallback*,
                      int arg) override {
        // Drops the callback and uses the other overload, so both kinds of pull share one queue
        // and a pull is counted once.
        return dataRequested(pad, out, arg);
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex);
        return pullThreads;
    }
};

// The setting as a value store: int keys written by the player are kept,
// float key 262 answers `speed` when set.
class PlaySetting : public FakeSetting {
public:
    std::mutex valuesMutex;
    float speed = 0.0f;
    bool hasSpeed = false;
    int setIntValue(int key, int value) override {
        std::lock_guard<std::mutex> lock(valuesMutex);
        values[key & 0xFFFF] = value;
        return 0;
    }
    int getIntValue(int key, int defaultValue) const override {
        // The method is const but locking changes the mutex, hence the cast. The base lookup takes
        // no lock itself, so it can run under this one.
        std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(valuesMutex));
        return FakeSetting::getIntValue(key, defaultValue);
    }
    int getValue(int key, void* out, unsigned long size) const override {
        // Requires the right key, a speed that has been set, and a size of exactly one float. If
        // one of these fails, `out` stays untouched and the caller sees -1.
        if ((key & 0xFFFF) != 262 || !hasSpeed || size != sizeof(float)) return -1;
        std::memcpy(out, &speed, sizeof(float));
        return 0;
    }
};

class SpeedClock : public CountingClock {
public:
    std::atomic<int> speedSets{0};
    float speed = 0.0f;
    void setSpeed(float s) override {
        ++speedSets;
        speed = s;
    }
};

// The base player with the steps of a complete player scripted:
// end-of-stream controls mark their stream ended and are queued, the
// stream choice alternates over the streams that have not ended and reports
// the end once all have, the outlets' reads take from the stream queues.
class PlayPlayer : public AVBasePlayer {
public:
    PlayPlayer(AVSetting* setting, AVNotifyer* notifier, const RefPtr<AVInteractionPanel>& panel)
        : AVBasePlayer(800, setting, notifier, panel, nullptr) {}

    std::atomic<int> waits{0}, loops{0}, renderChecks{0}, syncs{0};
    // Stays at -100 until newRealClock stores its argument, so a test can see that no real clock
    // was requested.
    std::atomic<int> realClockArg{-100};
    std::mutex sleepsMutex;
    std::vector<long long> sleeps; // sleeps asked for while playing
    std::vector<int> syncOrder;    // the stream current at each syncStream
    RefPtr<SpeedClock> lastRealClock;

    int pause() override { return 0; }
    int resume(AVBuffer*) override { return 0; }
    int changePlaySpeed() override { return 0; }
    int handleRadioMode(AVBuffer*) override { return 0; }
    int settingDevices() override { return 0; }
    int checkSpeedBuffer(AV_PLAY_INFO&, long long, long long) override { return 0; }
    void onBufferEvent(BufferEvent, int) override {}
    int recycle(AVBuffer* buffer) override {
        delete buffer;
        return 0;
    }

    int syncStream(AV_PLAY_INFO&, int32_t*, int& stream, bool&) override {
        ++syncs;
        // Notes the stream as it was on entry, before the choice below changes it. With neither
        // stream ended, 0 becomes 1 and 1 becomes 0; once stream 0 has ended the choice stays at
        // 1, and the reverse. The value on entry has to be 0 or 1 for the alternation to work.
        syncOrder.push_back(stream);
        const bool v = mStreamEnded[0].load() != 0;
        const bool a = mStreamEnded[1].load() != 0;
        if (v && a) return -1;
        if (v) {
            stream = 1;
        } else if (a) {
            stream = 0;
        } else {
            stream = 1 - stream;
        }
        return 0;
    }
    int waitBuffer(AV_PLAY_INFO&, int) override {
        ++waits;
        // The short sleep keeps a loop that waits for data from spinning and gives the other
        // threads time to deliver.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    int playLoop(AV_PLAY_INFO& info) override {
        ++loops;
        // Clears the end marks of both streams under the lock that checkEofBuffer also takes for
        // info.eof. Without the reset, syncStream would go on reporting the end in the next round.
        com::xq::yqbkit::ScopedLock lock(mPlayerLock);
        for (int i = 0; i < 2; ++i) {
            mStreamEnded[i].store(0);
            info.eof[i] = 0;
        }
        info.looped = 0;
        return 0;
    }
    int checkEofBuffer(AV_PLAY_INFO& info, AVBuffer*& buffer) override {
        // A control without a stream index counts for stream 0.
        const int s = buffer->getIntValue(kCtlKeyStreamIndex, 0);
        bool both;
        {
            // Both outlets' pulls may end their streams at once.
            com::xq::yqbkit::ScopedLock lock(mPlayerLock);
            info.eof[s] = 1;
            // Setting the mark and testing both happen under one lock, so when two ends arrive
            // together, the later one sees both marks set and the earlier does not.
            both = info.eof[0] != 0 && info.eof[1] != 0;
        }
        // The stream is marked ended before its control is queued, so an outlet that dequeues the
        // control already finds the mark set. The buffer goes to the queue and is not given back
        // here.
        mStreamEnded[s].store(1);
        mStreamQueues[s].enqueue_l(buffer);
        if (eofEndsPlayback && both) {
            setState(kEnded);
            return -1;
        }
        return 0;
    }
    // The end control of the last stream ends playback itself; otherwise
    // the stream choice reports the end.
    bool eofEndsPlayback = true;
    int queueIt(AVBuffer*& buffer, int s) {
        mStreamQueues[s].enqueue_l(buffer);
        return 0;
    }
    int checkSeekInfoBuffer(AV_PLAY_INFO&, AVBuffer*& buffer, int s) override { return queueIt(buffer, s); }
    int checkBlankBuffer(AV_PLAY_INFO&, AVBuffer*& buffer, int s) override { return queueIt(buffer, s); }
    int checkParameter(AV_PLAY_INFO&, AVBuffer*& buffer, int s) override { return queueIt(buffer, s); }
    int checkStartTimeBuffer(AV_PLAY_INFO&, AVBuffer*& buffer, int s) override { return queueIt(buffer, s); }
    int checkAVRenderTime(AV_PLAY_INFO&) override {
        ++renderChecks;
        return 0;
    }
    int read(AVBuffer*& out, int flags) override {
        // The stream number sits in bits 16 to 19 of the flags: 0x10000 shifted and masked gives 1
        // and reads queue 1. A null from the queue is reported as -1.
        out = mStreamQueues[(flags >> 16) & 0xF].dequeue_l(0x7fff);
        return out ? 0 : -1;
    }
    int read(AVBuffer*& out, AVBufferCallback*, int flags) override { return read(out, flags); }
    RefPtr<AVClock> newRealClock(int arg) override {
        realClockArg = arg;
        // Keeps a reference to the clock it hands out, so a test can inspect the same object the
        // player is using.
        lastRealClock = RefPtr<SpeedClock>::makeNew();
        return RefPtr<AVClock>(lastRealClock.get());
    }
    Strong<AVStreamBufferingDetectMotion> newBufferingDetectMotion(AVMotionConfig&) override {
        auto* m = new FakeDetectMotion();
        // Decision 0 replaces the fake's default of 1. A fresh motion is made per call, so its run
        // count starts at zero.
        m->decision = 0;
        return Strong<AVStreamBufferingDetectMotion>(m);
    }
    Strong<AVStreamBufferingMotion> newBufferingMotion(AVMotionConfig&) override {
        return Strong<AVStreamBufferingMotion>();
    }
    // An injected system time when not negative.
    std::atomic<int64_t> now{-1};
    int64_t nowMs() const override {
        // Loads the value once, so the test on it and the result agree even if a test thread
        // writes in between. At the initial -1 the player runs on its own time.
        const int64_t n = now.load();
        return n >= 0 ? n : AVBasePlayer::nowMs();
    }
    std::atomic<int> preRenders{0};
    std::unique_ptr<AVStreamMotion> newPreRenderMotion(AVMotionConfig&) override {
        ++preRenders;
        // Counts the request but supplies no motion, so playback goes on without a pre-render.
        return nullptr;
    }
    int sleep(long long ms, com::xq::zvm::utils::AVState* state) override {
        // Records sleeps asked for in the started state or without a state object; others are left
        // out. The lock ends with this block, so sleepsSoFar() is not held up while the real sleep
        // below runs.
        if (state == nullptr || state->getState() == kStarted) {
            std::lock_guard<std::mutex> lock(sleepsMutex);
            sleeps.push_back(ms);
        }
        return AVBasePlayer::sleep(ms, state);
    }
    std::vector<long long> sleepsSoFar() {
        std::lock_guard<std::mutex> lock(sleepsMutex);
        return sleeps;
    }

    using AVBasePlayer::checkEofOfBothStream;
    using AVBasePlayer::mainClock;
    using AVBasePlayer::idleReset;
    using AVBasePlayer::signalReadingOnce;
    using AVBasePlayer::mReadingMutex;
    using AVBasePlayer::mEndWait;
    using AVBasePlayer::mInteractionPad;
    using AVBasePlayer::mQueueEnqueued;
    using AVBasePlayer::mStreamCount;
    using AVBasePlayer::mStreamEnded;
    using AVBasePlayer::mAudioInPad;
    using AVBasePlayer::mVideoInPad;
    using AVBasePlayer::mAudioOutPad;
    using AVBasePlayer::mVideoOutPad;
    using AVBasePlayer::mFormaterPad;
    using AVBasePlayer::mSerial;
    using AVBasePlayer::mLastKeptDts;
    using AVBasePlayer::mSkip;
    using AVBasePlayer::mStreamEnabled;
    using AVBasePlayer::mStreamSerial;
};

// A read callback that an outlet registers on a stream queue.
class OutletCallback : public AVBufferCallback {
public:
    // Counts arrivals whatever the event or its argument, so it shows that the queue called back,
    // not why.
    std::atomic<int> arrivals{0};
    void onBufferEvent(BufferEvent, int) override { ++arrivals; }
};

} // namespace bpplay
} // namespace zvtest
