#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/utils/AVQueue.h"
#include "core/utils/AVSleep.h"
#include "core/utils/AVStack.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVCodecer.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/Strong.h"
#include "platform/corevideo/PixelBuffer.h"
#include "platform/videotoolbox/DecompressionSession.h"

struct AVDOVIDecoderConfigurationRecord;

namespace com {
namespace xq {
namespace zvm {

class StreamParameter;

namespace player {

// One of the hardware codecer's frame slots: what a packet carries to its
// picture through the decoding session.
struct FrameInfo {
    int64_t pts = 0;       // packet key 67
    int32_t serial = 0;    // 96
    int32_t area[4] = {};  // 70-73
    int32_t width = 0;     // 15
    int32_t height = 0;    // 16
    int32_t rotation = 0;  // 35
    int32_t streamType = 0;  // 2
    int32_t streamIndex = 0; // 3
    int32_t value251 = 0;
    int32_t flags = 0;     // 75
    int64_t duration = 0;  // 76
    bool busy = false;

    void copyBufferToFrame(AVBuffer* packet);
    void copyFrameToBuffer(AVBuffer* frame) const;
};

// The decoded frames waiting for presentation order: a queue kept sorted by
// pts under its own mutex, read while holding it.
class VtbOutputQueue : public utils::AVQueue<AVBuffer*> {
public:
    explicit VtbOutputQueue(const char* name) : utils::AVQueue<AVBuffer*>(name) {}
    // The caller holds the mutex. Inserts before the first frame with a
    // greater pts (equal pts keep their arrival order).
    void insertSorted_r(AVBuffer* frame);
    // The caller holds the mutex. The head frame whatever the freeze size,
    // or null.
    AVBuffer* takeHead_r();
};

// The hardware video decoder (source 2, features 3): H.264 and HEVC packets
// go to a decoding session of platform/videotoolbox, whose pictures (pixel
// buffers, never copied) leave in pooled VtbFrameBuffers, put into
// presentation order by a small reorder queue and written to the parent
// (the decoder module) from the session's callback thread. After the end of
// input the frames left come out through read(out, 1); read with another
// kind hands out the packets kept since the last key frame (for a decoder
// that takes over).
//
// Results of write: 0; 6 the packet failed and the session reopens at the
// next packet; 104 decode in software from now on; -1 stopped. Open: 0, -1,
// 104 (frames longer than 10 s) or the session's status. Reports to the
// parent under key 945 (946 the status): 1000 error latched or too many
// malfunctions, 1001 stopped while waiting for a slot, 1002 RASL picture
// skipped, 1003 sample not made, 1004 decode call failed, 1005 unknown slot,
// 1006 error status in the callback, 1007 session not opened.
//
// Frames: key 34 tells the output format: 24 for 10-bit pictures ('x420',
// 'xf20'), 8 for 'BGRA', else 17; pointer 221 the pixel buffer. Each frame
// out with a consumer holds a reference to the codecer; giveBack() releases
// its picture and brings it back to the pool.
//
// Threads: open, close, write, read and flush on the decode thread; the
// session's callback (receive, writeFrame, the parent's write) on the
// session's thread; recycle on the consumer's thread; stop from the control
// side, ending every wait (slots, the pool, the retry sleep). The slot lock
// guards the slots; the output queue's mutex is held while frames are handed
// to the parent.
class VtbCodec : public AVCodecer, public virtual AVRecycle {
public:
    static constexpr int kSlotCount = 3;

    explicit VtbCodec(int ownerId);
    ~VtbCodec() override;

    int getIntValue(int key, int defaultValue) const override;
    int open() override;
    void close() override;
    int start() override;
    void stop() override;
    int read(AVBuffer*& out, int kind) override;
    using AVSource::read;
    int write(AVBuffer* buffer) override;
    void flush() override;
    int recycle(AVBuffer* buffer) override;

    // The session's output callback.
    static void didDecompress(void* decompressionOutputRefCon, void* sourceFrameRefCon,
                              zvplatform::videotoolbox::OSStatus status, uint32_t infoFlags,
                              zvplatform::corevideo::PixelBuffer* imageBuffer,
                              zvplatform::videotoolbox::CMTime presentationTimeStamp,
                              zvplatform::videotoolbox::CMTime presentationDuration);

protected:
    enum SessionState : int { kNeedsOpen = 1, kOpen = 2 };

    int openSession();
    void closeSession();
    int createFmtDescription(const uint8_t* data, int size, int width, int height,
                             const AVDOVIDecoderConfigurationRecord* dovi);
    void updatePixelFormat(const uint8_t* sps, int size, int& width, int& height);
    int calcStackSize(int ref) const;
    void updateStackSize(int n);

    int decode(AVBuffer* packet);
    int receive(FrameInfo* slot, zvplatform::videotoolbox::OSStatus status, uint32_t infoFlags,
                zvplatform::corevideo::PixelBuffer* image, zvplatform::corevideo::PixelBuffer* secondImage);
    int writeFrame(AVBuffer* frame);
    void flushBuffer(bool output);

    // Parent and configuration values.
    int parentInt(int key, int defaultValue) const;
    void setParentInt(int key, int value);
    int configInt(int key, int defaultValue) const;
    Strong<StreamParameter> streamParameter() const;

private:
    bool checkParameterChange(AVBuffer* packet);
    void writeRefPkt(AVBuffer* packet);
    int decodeKeptPackets();
    bool shouldSkip(const FrameInfo& slot, const uint8_t* data, int size);
    int sendUndecoded(AVBuffer* packet);
    void freeSlot(FrameInfo* slot);
    FrameInfo* takeSlot(AVBuffer* packet);
    void output_r(AVBuffer* frame);
    void setFreeze(int n);
    void updateColorSpace(zvplatform::corevideo::PixelBuffer* image);
    bool badDataIgnorable(const FrameInfo& slot) const;
    int frameFormatCode() const { return mFrameFormatCode.load(std::memory_order_relaxed); }
    void latchError();

protected:
    zvplatform::videotoolbox::VTDecompressionSessionRef mSession = nullptr;
    zvplatform::videotoolbox::CMVideoFormatDescriptionRef mFormatDescription = nullptr;
    utils::AVQueue<AVBuffer*> mRefPackets;
    VtbOutputQueue mOutputQueue;
    utils::AVStack<AVBuffer*> mFrameStack;
    FrameInfo mSlots[kSlotCount];
    mutable std::mutex mSlotMutex;
    std::condition_variable mSlotCond;
    uint32_t mDecodeFlags = zvplatform::videotoolbox::kVTDecodeFrame_EnableAsynchronousDecompression;
    bool mKeepSessionOnFlush = false;   // option 391
    bool mInBandSpsCheck = false;       // option 417
    std::atomic<int32_t> mMaxRefFrames{5};
    std::atomic<int32_t> mWidth{0};
    std::atomic<int32_t> mHeight{0};
    std::atomic<int32_t> mPullMode{0};
    int32_t mHidePreroll = 0;           // key 772
    int64_t mLastOutputPts;             // under the output queue's mutex
    std::atomic<int32_t> mLineSizes[4];
    bool mAnnexB = false;
    int32_t mPixelFormat = 0;           // the player's id
    std::atomic<int32_t> mPrimaries{0};
    std::atomic<int32_t> mTransfer{0};
    std::atomic<int32_t> mMatrix{0};
    bool mSkipRasl = false;             // option 394
    std::atomic<bool> mRaslOpen{false};
    std::atomic<int64_t> mFirstPts;
    bool mIgnoreBadData = false;        // option 406
    bool mIgnoreBadDataOnHdr = false;   // configuration 42858
    int32_t mDirectFirstKeyFrame = 0;   // configuration 42112
    int32_t mSkipHiddenPackets = 1;     // configuration 43004
    yqbkit::RefPtr<AVConfig> mConfig;   // option-store key 179
    std::atomic<int32_t> mSessionState{kNeedsOpen};
    utils::AVSleep mSleeper;
    int32_t mDrop1 = 0;                 // option 966
    int32_t mDrop2 = 0;                 // option 967
    int32_t mFramesDrop = 0;            // option 969
    int32_t mSkipCount = 0;
    int32_t mFrameSkipCount = 0;
    int32_t mSkipLevel = 0;             // option 1136
    int32_t mLogSkips = 0;              // configuration 42509
    bool mInvalidateOnClose = false;    // configuration 49051 == 2
    int32_t mMalfunctionCount = 0;
    bool mTolerateMalfunction = false;  // configuration 42866

    // Values the callback thread reads, taken when the session opens.
    std::atomic<int32_t> mFrameFormatCode{17};
    std::atomic<int32_t> mParameterTransfer{-1};
    std::atomic<bool> mHdrSession{false};
    bool mBadDataOptionAllows = false;  // option 25235 != 0 or option 25326 == 0
    int32_t mIgnoreAllBadData = 0;      // configuration 42871
    std::atomic<bool> mErrorLatched{false};
    std::atomic<bool> mOutputStarted{false};
    bool mFirstPositionTaken = false;
    zvplatform::corevideo::PixelFormat mOutputFormat = zvplatform::corevideo::kPixelFormat420v;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
