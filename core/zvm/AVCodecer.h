#pragma once

#include <atomic>
#include <cstdint>

#include "core/zvm/AVSource.h"

namespace com {
namespace xq {
namespace zvm {

class AVBuffer;

// The base of the decoding engines: the parameter buffer the codec was
// opened with, the control codes a codec reacts to and the integer keys
// every codec answers. Keys it does not hold go up the parent chain.
//
// Ownership: the parameter buffer is the codec's; the destructor gives it
// back. Threads: driven by its decoder's thread; no locks.
class AVCodecer : public AVSource {
public:
    AVCodecer(int sourceId, int features, int ownerId);
    ~AVCodecer() override;

    // The name of an internal codec id; null for an unknown id.
    static const char* getNameByID(int codecId);
    // True when data is null or size is 0; false when parameter is null or
    // its size differs; otherwise whether its bytes equal those at data.
    static bool checkParameter(AVBuffer* parameter, uint8_t* data, int size);

    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    long getPtrValue(int key) const override;
    int getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const override;
    int start() override;
    void stop() override;

    virtual void setSurfaceNeedReconfigure(int value);
    virtual void render(AVBuffer* buffer);
    // Acts on the buffer's control code (key 98); returns 0.
    virtual int checkBuffer(AVBuffer* buffer);
    virtual void flush() = 0;
    // Moves the codec to the leaving state.
    virtual void handleSignalCtl(AVBuffer* buffer);

protected:
    static constexpr int kAreaSize = 128;

    AVBuffer* mParameter = nullptr; // owned
    void* mExtra = nullptr;         // free for implementations
    std::atomic<int32_t> mRunning{0};
    bool mDecodeFailed = false;      // key 544
    uint8_t mArea[kAreaSize] = {};   // pointer key 543
    int32_t mProfile = 0;            // keys 37 and 38
    int32_t mCodecKind = 0;          // key 441: which decoder family a video codec runs
    int32_t mDecoderKind = 0;        // key 442: which decoder an audio codec runs
    // The output format was seen; stop() clears it while the decoding thread may still run.
    std::atomic<bool> mFormatKnown{false};
    int64_t mSeekPosition = 0;       // control code 8
    bool mHdr = false;               // key 382
    // Written by the decoding thread, read by value queries of any thread.
    std::atomic<int64_t> mFirstPacketValue{0}; // int64 key 1064
    std::atomic<int32_t> mPacketCount{0};      // key 1065
    int32_t mOutputPixelFormat = 8;  // key 1084: bit depth of the output
    int32_t mControl65Value = 0;     // control code 65
    bool mSeekCompleted = false;     // control code 8
    bool mWrapperFlag = false;       // control codes 50 and 51
};

} // namespace zvm
} // namespace xq
} // namespace com
