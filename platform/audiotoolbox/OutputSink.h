#pragma once

#include <chrono>
#include <memory>

#include "platform/audiotoolbox/OutputUnit.h"

// Where a started output unit's periods go. Internal to the stand-in.
namespace zvplatform {
namespace audiotoolbox {

// The unit's side of a sink's waits: each wait ends early, with false, once
// the unit is asked to stop.
class SinkWaiter {
public:
    virtual ~SinkWaiter() = default;
    virtual bool waitUntil(std::chrono::steady_clock::time_point deadline) = 0;
    // Waits until notice() was called since the last such wait (at once when
    // it was), or until the deadline.
    virtual bool waitNotice(std::chrono::steady_clock::time_point deadline) = 0;
    // From any thread (a device's own): ends the current waitNotice, or the
    // next one.
    virtual void notice() = 0;
    // Waits while the capture is held.
    virtual bool waitCaptureRelease() = 0;
};

class OutputSink {
public:
    virtual ~OutputSink() = default;
    // On the unit's thread, before the first and after the last period; the
    // waiter outlives the pair.
    virtual void begin(SinkWaiter&) {}
    virtual void end() {}
    // Waits until the sink takes the next period; false when the unit stops.
    virtual bool waitForRoom(SinkWaiter& waiter) = 0;
    // One period of `frames` frames, in the unit's format; refCon is the
    // render callback's.
    virtual void write(const AudioBufferList& data, UInt32 frames, void* refCon) = 0;
};

// Null with *status set when the sink's device or file cannot be used. An
// OpenAL sink without any device is the silent sink, with *noDevice set.
std::unique_ptr<OutputSink> makeOutputSink(const OutputSettings& settings, const AudioStreamBasicDescription& format,
                                           OSStatus* status, bool* noDevice);

} // namespace audiotoolbox
} // namespace zvplatform
