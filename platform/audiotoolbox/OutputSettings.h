#pragma once

// The sound output's settings, part of the engine's public include folder:
// where the default output unit sends what it pulls (OpenAL's default
// device, a WAV file, nothing) and an observer of every period it pulls,
// whatever the sink. The engine's default voice plays through that unit, so
// a host sees here how much sound was played, also on the silent output
// used when no device opens. Exported by libZVVideoEngine.so. The unit
// itself is platform/audiotoolbox/OutputUnit.h (not public).

#include <cstdint>
#include <functional>
#include <string>

namespace zvplatform {
namespace audiotoolbox {

using UInt32 = uint32_t;
using Float64 = double;

constexpr UInt32 fourCharCode(char a, char b, char c, char d) {
    return (static_cast<UInt32>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<UInt32>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<UInt32>(static_cast<unsigned char>(c)) << 8) |
           static_cast<UInt32>(static_cast<unsigned char>(d));
}

constexpr UInt32 kAudioFormatLinearPCM = fourCharCode('l', 'p', 'c', 'm');
enum : UInt32 {
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsAlignedHigh = 1u << 4,
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
};

struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    UInt32 mFormatID;
    UInt32 mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};

struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
};

// mNumberBuffers buffers follow each other: one for interleaved data, one per
// channel for non-interleaved data.
struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
};

enum class OutputSinkKind {
    kOpenAL,  // OpenAL's default device: paced by the device, two to three periods queued;
              // when OpenAL opens no device, nothing, paced by the clock (as kNone)
    kWavFile, // one WAV file, written by one unit at a time (the others play into nothing)
    kNone,    // nothing, paced by the clock
    kCapture, // the capture callback below
};

// Called on a unit's thread with each period after the volume was applied.
using CaptureCallback = std::function<void(void* refCon, const AudioStreamBasicDescription& format,
                                           const AudioBufferList& data, UInt32 frames)>;
// Called on a unit's thread with each period as soon as it is pulled (after
// the volume, before the sink takes it), whatever the sink: a host learns
// when the unit pulls which samples. It must not block.
using PullObserver =
    std::function<void(const AudioStreamBasicDescription& format, const AudioBufferList& data, UInt32 frames)>;

struct OutputSettings {
    OutputSinkKind sink = OutputSinkKind::kOpenAL;
    std::string wavPath;      // kWavFile
    UInt32 periodFrames = 512; // frames per pull
    bool paced = true;        // kCapture: false pulls back to back
    CaptureCallback capture;  // kCapture
    PullObserver observer;    // any sink; may be empty
};

// Host programs choose the sink through these (exported by the engine
// library).
#define ZV_AUDIOTOOLBOX_EXPORT __attribute__((visibility("default")))

// Process-wide; a unit takes the settings when it is initialised.
ZV_AUDIOTOOLBOX_EXPORT void setOutputSettings(const OutputSettings& settings);
ZV_AUDIOTOOLBOX_EXPORT OutputSettings outputSettings();
// Whether OpenAL opens its default device (opened and closed again here).
ZV_AUDIOTOOLBOX_EXPORT bool openALDefaultDeviceAvailable();

} // namespace audiotoolbox
} // namespace zvplatform
