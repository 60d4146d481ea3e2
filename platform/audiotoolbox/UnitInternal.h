#pragma once

#include "platform/audiotoolbox/OutputUnit.h"

// What the graph and the queue of this stand-in use of the units. Internal.
namespace zvplatform {
namespace audiotoolbox {

// Fills `frames` frames of ioData's first buffer in the converter's output
// format, pulling its render callback in slices of at most its maximum frames
// per slice and converting each; a slice whose pull fails is silence. Runs
// on the thread that pulls the output unit.
OSStatus converterRender(AudioUnit converter, const AudioTimeStamp* stamp, UInt32 frames, AudioBufferList* ioData);

} // namespace audiotoolbox
} // namespace zvplatform
