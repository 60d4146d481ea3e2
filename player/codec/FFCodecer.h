#pragma once

#include <atomic>
#include <cstdint>

#include "core/utils/AVQueue.h"
#include "core/utils/AVStack.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVCodecer.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/Strong.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace com {
namespace xq {
namespace zvm {

class AVOsWrapper;
class StreamParameter;

namespace player {

class AudioDecoderMonitor;

// Codecer results beyond 0 (done) and negative errors.
enum : int {
    kCodecerAgain = 4,             // nothing now: read first / try again
    kCodecerEndOfStream = 0x0FFFFFFF,
    kCodecerStopped = -1,          // stopped, or nothing to take
};

// The base of the software decoders: one FFmpeg decoder context driven
// through send/receive. A decoder module opens it, writes packets and
// control buffers, and reads decoded frames, all on its decode thread.
//
// Frames leave in the codecer's own pool of FFVideoBuffer/FFAudioBuffer: the
// decoded AVFrame is swapped into a free buffer, never copied, and the
// consumer's giveBack() brings the buffer back through recycle(). Each buffer
// out with a consumer holds a reference to the codecer, so the codecer lives
// until the last one came back. When the pool is empty, read() waits until a
// buffer comes back, or returns -1 once stop() or a signal control closed
// the pool.
//
// Keys read from the parent (the decoder module, then the option store):
// 179 configuration, 240 stream parameter, 177 log handle, 375 the host's
// decoder-input observer, 171 pool size, 25156 report send errors,
// 25087-25089 and 259, 76, 316 the dropping controller, 25306 drop on
// decoder switch, 25201/25241 accurate seek. Written to it: 602 = 1 and 945 =
// 1010 (send) or 1011 (receive) on an error, 945 = 0 at the next success;
// audio: 1131 and 1132 (wall-clock ms of the first packet after a seek and of
// the first frame at its target).
//
// Accurate seek: packets of serial -2 are decoded but not presented; the
// first packet after them with a serial of 0 or more sets the target (its
// pts, or the seek control's target with key 25201), and every frame before
// it leaves with serial -2. The first frame at or past the target clears it.
//
// Results: 0 done, 4 try again, 0x0FFFFFFF end of stream, -1 stopped or
// refused, other negative values are FFmpeg errors.
//
// Threads: open, write, read, flush and close on the decode thread;
// recycle() on the consumer's thread (it touches only the pool, which has
// its own mutex); stop() and handleSignalCtl() from the control side.
class FFCodecer : public AVCodecer, public virtual AVRecycle {
public:
    // type: 2 video, 203 audio (the source id); id 3.
    FFCodecer(int type, int id, int flags);
    ~FFCodecer() override;

    int getIntValue(int key, int defaultValue) const override;
    // The shared part of opening, run first by the subclasses: takes the
    // configuration (179), the parameter buffer from the stream parameter
    // (240), fills the frame pool, reads the error and frame-dropping keys
    // (25156, 25087-25089, 25306).
    int open() override;
    void close() override;
    int start() override;
    void stop() override;
    // kind 3 with the packet queue on: the oldest kept packet (0), or -1
    // when none. Otherwise one decoded frame: 0 with the frame buffer in
    // out, 4, 0x0FFFFFFF, -1 or the FFmpeg error of the receive.
    int read(AVBuffer*& out, int kind) override;
    using AVSource::read;
    // A packet (type 3), a control buffer, or null (end of input).
    int write(AVBuffer* buffer) override;
    void flush() override;
    void handleSignalCtl(AVBuffer* buffer) override;

    // Inspects a decoded frame before it leaves: non-zero refuses it.
    virtual int processBuffer(AVFrame* frame) = 0;
    // 3 when the frame's format differs from the last one (stored now), else 0.
    virtual int checkChange(AVFrame* frame) = 0;
    // Sizes the frame pool from the parent's key 171.
    virtual void initCache() = 0;
    // Called once the context is open: profile, then the extradata to the observer.
    virtual void codecOpened();
    int recycle(AVBuffer* buffer) override = 0;

    // Hands the extradata (of buffer, or of the stream parameter when null)
    // to the decoder-input observer when it takes this medium.
    void transportParameterPacket(AVBuffer* buffer);

    // The accurate-seek record.
    struct SeekRecord {
        int32_t serial = -255;
        int64_t targetPts = 0;   // 0: none pending
        int32_t packetsSent = 0; // since open or the last flush
        // The serial whose packet set the pending target (from a packet's
        // pts, not the seek control's), -255 none: later shown packets of
        // that serial may only move the target earlier.
        int32_t anchorSerial = -255;
    };

protected:
    // Milliseconds of the monotonic clock; replaceable for tests.
    using Clock = int64_t (*)();

    bool isVideoCodecer() const { return isVideo(); }
    // The media bit of the decoder-input observer's mask.
    int mediaMask() const { return isVideoCodecer() ? 1 : 2; }

    int parentInt(int key, int defaultValue) const;
    int64_t parentInt64(int key, int64_t defaultValue) const;
    long parentPtr(int key) const;
    void setParentInt(int key, int value);
    void setParentInt64(int key, int64_t value);
    int configInt(int key, int defaultValue) const;
    // The stream parameter (key 240), or an empty holder.
    Strong<StreamParameter> streamParameter() const;
    // The player's log handle (key 177) for error lines.
    AVOsWrapper* const* logSlot() const;

    // Gives the context its own padded copy of the parameter's bytes.
    void copyExtradataToContext();
    // Logs, once per open, the options the decoder did not take.
    void logUnusedOptions(void* dictionary, const char* decoderName);

    // Frees everything open() and the subclass made, without touching the state.
    void releaseCodec();
    // Capacity of the frame pool (its maximum), -1 while unset.
    int poolCapacity() const { return mFramePool.maximum(); }
    int freeBuffers() const { return mFramePool.count(); }
    // Buffers out with consumers.
    int buffersOut() const;

    const AVCodec* mDecoder = nullptr;
    AVCodecContext* mContext = nullptr; // owned
    AVFrame* mReceiveFrame = nullptr;   // owned
    AVPacket* mScratchPacket = nullptr; // owned
    utils::AVStack<AVBuffer*> mFramePool;
    utils::AVQueue<AVBuffer*> mPacketQueue; // video: packets since the last key frame
    int32_t mMediaTag;
    int32_t mFrameSize = 0; // key 74: bytes of the last decoded frame
    SeekRecord mSeek;
    int32_t mReportSendErrors = 0; // key 25156
    int32_t mHighFps = 0;
    int32_t mDynamicDropping = 0;
    int64_t mLastCheckTime = 0;
    int32_t mMultiple = 0;
    int32_t mPeriod = 0;
    int32_t mSendErrorRaised = 0;
    int32_t mReceiveErrorRaised = 0;
    int32_t mLastDropCount = 0;
    int32_t mCheckCount = 3;
    int32_t mDroppingOn = 0;
    int32_t mDropOnDecoderSwitch = 0; // key 25306
    int32_t mPacketQueueOn = 0;       // key 25196 (video)
    bool mPacketQueueHolding = true;  // false from an overflow to the next key frame
    bool mFirstPacketTaken = false;
    yqbkit::RefPtr<AVConfig> mConfig;
    int32_t mMonitorOn = 0;                  // configuration 42861 (audio)
    AudioDecoderMonitor* mMonitor = nullptr; // owned; lives until the destructor
    Clock mClock;

    static constexpr int kPacketQueueCapacity = 128;

private:
    AVPacket* initPacket(AVBuffer* buffer, int& drop);
    void updateFrameDroppingMode();
    void handleNewExtradata(AVPacket* packet);
    void notifyDecoderInput(AVBuffer* buffer, AVPacket* packet);
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
