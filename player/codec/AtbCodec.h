#pragma once

#include <cstdint>

#include "core/utils/AVStack.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVCodecer.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVFrameBuffer.h"
#include "platform/audiotoolbox/AudioConverter.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// A decoded frame of the platform AAC codecer: a PCM buffer (type 2) whose
// samples lie in a block of its own, described by a one-buffer
// AudioBufferList (pointer key 278). The block is allocated with malloc at
// first use and grown by reserve() whenever a fill needs more; the buffer's
// data (getData) is a view of it set with setRefData and cleared with
// setRefData(null, 0). getIntValue(2) answers 1.
// Owned like any buffer: one owner, giveBack back to the codecer's pool.
class AtbFRameBuffer : public PCMBuffer {
public:
    AtbFRameBuffer();
    ~AtbFRameBuffer() override;

    int getIntValue(int key, int defaultValue) const override;
    long getPtrValue(int key) const override;
    int setRefData(unsigned char* block, unsigned long n) override;
    unsigned char* getMutData() override;
    const unsigned char* getData() const override;

    // Makes the block hold at least bytes; false when it cannot grow.
    bool reserve(size_t bytes);
    size_t blockCapacity() const { return mBlockCapacity; }
    zvplatform::audiotoolbox::AudioBufferList* bufferList() { return &mList; }

private:
    zvplatform::audiotoolbox::AudioBufferList mList{};
    unsigned char* mBlock = nullptr; // malloc'd, owned
    size_t mBlockCapacity = 0;
    unsigned char* mView = nullptr; // the data set with setRefData
};

// The platform AAC decoder (source 203, features 3): AAC LC ('aac ',
// profile 1) and HE-AAC ('aacp', profile 28) through an audio converter of
// platform/audiotoolbox into interleaved 16-bit or float PCM. Each packet
// written is converted synchronously and its frame written to the parent
// (the decoder module) in a pooled AtbFRameBuffer; read only reports the
// end of stream. A fill that runs out of input keeps its output buffer for
// the next packet.
//
// Results of write: 0, 104 (conversion failed: decode in software) or -1
// (stopped while waiting for a frame buffer). Open: 0, -1 (no parent, no
// frame size, a profile other than 1 and 28) or the converter's status.
//
// Threads: open, close, write and flush on the decode thread; recycle on the
// consumer's thread (it touches only the pool); stop from the control side
// ends the wait for a frame buffer.
class AtbCodec : public AVCodecer, public virtual AVRecycle {
public:
    explicit AtbCodec(int ownerId);
    ~AtbCodec() override;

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

protected:
    int openConvert();
    void closeConvert();
    static zvplatform::audiotoolbox::OSStatus InputDataProc(
        zvplatform::audiotoolbox::AudioConverterRef converter, zvplatform::audiotoolbox::UInt32* ioNumberDataPackets,
        zvplatform::audiotoolbox::AudioBufferList* ioData,
        zvplatform::audiotoolbox::AudioStreamPacketDescription** outDataPacketDescription, void* userData);

    int parentInt(int key, int defaultValue) const;

    int32_t mChannels = 0;
    int32_t mSampleRate = 0;
    int32_t mSamplesPerFrame = 0;
    int32_t mFrameBytes = 0;
    int32_t mSampleFormat = 1;
    int32_t mEndOfStream = 0;
    int32_t mPacketsWritten = 0;
    int32_t mHeFlag = 0;
    int64_t mNextPts = 0;
    utils::AVStack<AVBuffer*> mFramePool;
    AVBuffer* mPendingPacket = nullptr; // owned
    bool mPendingConsumed = true;
    AVBuffer* mPendingFrame = nullptr;  // owned while kept
    zvplatform::audiotoolbox::AudioConverterRef mConverter = nullptr;
    zvplatform::audiotoolbox::AudioStreamBasicDescription mInputFormat{};
    zvplatform::audiotoolbox::AudioStreamBasicDescription mOutputFormat{};
    zvplatform::audiotoolbox::AudioStreamPacketDescription mPacketDescription{};
    int32_t mBytesPerSample = 2;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
