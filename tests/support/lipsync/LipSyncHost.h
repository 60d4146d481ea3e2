#pragma once

// A host's side of a lip sync recording: the output unit's capture sink that
// records every pulled period, and the look of a frame handed to the render
// callback. Header only: the caller links the output unit and the pixel
// buffers, through the engine's shared library or the static libraries.

#include <cstdint>

#include "platform/audiotoolbox/OutputUnit.h"
#include "platform/corevideo/PixelBuffer.h"
#include "tests/support/lipsync/LipSync.h"

namespace zvtest {
namespace lipsync {

// Installs the capture sink, paced as a device, recording into `recording`
// (which must outlive the plays). Replaces the other output settings.
inline void installCapture(Recording* recording) {
    namespace at = zvplatform::audiotoolbox;
    at::OutputSettings settings;
    settings.sink = at::OutputSinkKind::kCapture;
    settings.paced = true;
    settings.capture = [recording](void*, const at::AudioStreamBasicDescription& format,
                                   const at::AudioBufferList& data, at::UInt32 frames) {
        SampleLayout layout;
        layout.isFloat = (format.mFormatFlags & at::kAudioFormatFlagIsFloat) != 0;
        layout.planar = (format.mFormatFlags & at::kAudioFormatFlagIsNonInterleaved) != 0;
        layout.channels = static_cast<int>(format.mChannelsPerFrame);
        layout.bytesPerSample = static_cast<int>(format.mBitsPerChannel / 8);
        recording->addPeriod(Clock::now(), data.mNumberBuffers > 0 ? data.mBuffers[0].mData : nullptr, layout, frames,
                             static_cast<int>(format.mSampleRate));
    };
    at::setOutputSettings(settings);
}

// Back to the silent sink.
inline void uninstallCapture() {
    namespace at = zvplatform::audiotoolbox;
    at::OutputSettings settings;
    settings.sink = at::OutputSinkKind::kNone;
    at::setOutputSettings(settings);
}

// What a frame the render callback received shows (the frame is not released).
inline FrameLook lookAtFrame(void* pixelBuffer) {
    namespace cv = zvplatform::corevideo;
    auto* pb = static_cast<cv::PixelBuffer*>(pixelBuffer);
    if (pb == nullptr) return FrameLook();
    cv::PixelBufferLockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
    const FrameLook look = lookAt(static_cast<const uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(pb, 0)),
                                  cv::PixelBufferGetBytesPerRowOfPlane(pb, 0), cv::PixelBufferGetWidth(pb),
                                  cv::PixelBufferGetHeight(pb));
    cv::PixelBufferUnlockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
    return look;
}

} // namespace lipsync
} // namespace zvtest
