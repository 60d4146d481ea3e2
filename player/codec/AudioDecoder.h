#pragma once

#include <cstdint>

#include "player/codec/AVDecoder.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The audio decoder module (source 203, features 3): opens the audio
// codecer through the player's factory (object 224), falling back to the
// FFmpeg codecer when a hardware one cannot be opened; sizes the frame queue
// from the sample rate and the frame length (16 to 220); lets packets of
// serial -2 through while option 837 is set; copies the decoded format into
// the stream parameters at a stream change; and, with option 25289, measures
// the loudness of the decoded audio over 5-second windows (key 1144, read
// and reset).
//
// Thread-omitted with AVConfig 49028 == 2; stop leaves the thread running
// for close to join with AVConfig 49015 bit value 4.
class AudioDecoder : public AVDecoder {
public:
    // Links the target's free audio output pad to its input pad.
    AudioDecoder(int ownerId, AVSource* parent, const yqbkit::RefPtr<AVOptionStore>& store,
                 AVStreamResponder* target);
    ~AudioDecoder() override;

    int open() override;
    int loadStaticPads() override;

    bool rmsMonitorEnabled() const { return mAudioRMSMonitorEnabled; }
    int frameSize() const { return mFrameSize; }

protected:
    int openCodec(Strong<RefParameter>& parameter, Light<AVCodecer>& holder) override;
    void updateParameter(const Light<AVCodecer>& codec) override;
    int checkSerial(AVBuffer* packet) override;
    void monitorAudio(AVBuffer* frame) override;

    // Frame duration and queue capacity from the codecer's frame length and
    // sample rate; tells upstream the frame length (control 7).
    void initCached(const Light<AVCodecer>& codec);

    int32_t mFrameSize = 0;
    bool mAudioRMSMonitorEnabled = false;
    // Loudness accumulator (decode thread).
    float mSquareSum = 0.0f;
    int32_t mSampleCount = 0;
    int64_t mWindowStart = -1;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
