#pragma once

#include <atomic>
#include <cstdint>

#include "player/codec/AVDecoder.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The video decoder module (source 2, features 3): opens the video codecer
// through the player's factory (object 224), every fourth consecutive open a
// software one, retrying once in software when a hardware codecer cannot be
// opened (option 25326, default 1); sizes the frame queue from the stream's
// frame rate (8 to 80); tags each packet with a drop level from the player's
// lateness (key 260: 3, 2, 1 above 8, 4, 2 frame durations); copies the
// decoded picture's description into the stream parameters when the stream
// changes; and holds back frames of a second (hardware) codecer until the
// switch to it is complete.
//
// Thread-omitted with AVConfig 49027 == 2; stop leaves the thread running
// for close to join with AVConfig 49014 bit value 4.
class VideoDecoder : public AVDecoder {
public:
    // Links the target's free video output pad to its input pad.
    VideoDecoder(int ownerId, AVSource* parent, const yqbkit::RefPtr<AVOptionStore>& store,
                 AVStreamResponder* target);
    ~VideoDecoder() override;

    // -1 without an input pad to relay through.
    int open() override;
    void stop() override;
    // As the base, but the second codecer stays until the decoder dies.
    void close() override;
    // A frame of the second codecer waits here for the switch.
    int write(AVBuffer* buffer) override;
    int loadStaticPads() override;

    // The stream's luma bit depth from its sequence parameter set: 0 unless
    // AVConfig 42116 asks for it, the parameter carries data and its codec is
    // H.264 (0) or pexavc1 (1), or when no SPS parses.
    int getBitDepth(AVBuffer* parameter);
    // A bit depth above 9, or transfer characteristic (key 207) 16 or 18.
    bool isHDR(AVBuffer* parameter);
    // Colour space (key 205) 5, 6 or 7.
    static bool isBT601(AVBuffer* parameter);

    int frameDuration() const { return mFrameDuration.load(std::memory_order_relaxed); }
    int openAttempts() const { return mOpenAttempts; }

protected:
    int openCodec(Strong<RefParameter>& parameter, Light<AVCodecer>& holder) override;
    int resetCodec(AVBuffer* parameter) override;
    void updateParameter(const Light<AVCodecer>& codec) override;
    int checkSerial(AVBuffer* packet) override;
    int handleSeekCtl(AVBuffer* control) override;
    bool eofValidityCheck(AVBuffer* control) override;

    // Frame duration and queue capacity from the parameter's frame rate
    // (key 39); nothing changes for a rate with a part of 0 or below.
    void initCached(bool allocate);
    void sendHolderEvent(int codecId) const;

    std::atomic<int32_t> mFrameDuration{0};
    int32_t mWidth = -1;
    int32_t mHeight = -1;
    int32_t mValue35 = -1;
    int32_t mCodecId = -1;
    int32_t mOpenAttempts = 0; // 0..3
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
