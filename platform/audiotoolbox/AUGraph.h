#pragma once

#include <cstdint>

#include "platform/audiotoolbox/OutputUnit.h"

// The audio processing graph, as the audio-graph voice uses it: a graph of
// a format converter whose output feeds the default output unit. Nodes are
// made from component descriptions (the two of OutputUnit.h); their units
// exist while the graph is open. Connecting a converter's output to an
// output unit's input makes the output unit pull the converter, which pulls
// its own input callback (AUGraphSetNodeInputCallback) in slices of at most
// its MaximumFramesPerSlice and converts to its output format.
//
// Threads: calls on one graph are serialised by the caller. AUGraphStop,
// AUGraphUninitialize, AUGraphClose and DisposeAUGraph of a running graph
// return only after the callback in progress has returned, so they must not
// run on the pulling thread.
namespace zvplatform {
namespace audiotoolbox {

struct OpaqueAUGraph;
using AUGraph = OpaqueAUGraph*;
using AUNode = int32_t;
using Boolean = unsigned char;

constexpr OSStatus kAUGraphErr_NodeNotFound = -10860;
constexpr OSStatus kAUGraphErr_InvalidConnection = -10861;

OSStatus NewAUGraph(AUGraph* outGraph);
// Makes the units of the nodes added so far; later nodes get theirs at once.
OSStatus AUGraphOpen(AUGraph inGraph);
OSStatus AUGraphAddNode(AUGraph inGraph, const AudioComponentDescription* inDescription, AUNode* outNode);
// Only a converter's output 0 into an output unit's input 0.
OSStatus AUGraphConnectNodeInput(AUGraph inGraph, AUNode inSourceNode, UInt32 inSourceOutputNumber,
                                 AUNode inDestNode, UInt32 inDestInputNumber);
// Either out pointer may be null; the unit needs an open graph.
OSStatus AUGraphNodeInfo(AUGraph inGraph, AUNode inNode, AudioComponentDescription* outDescription,
                         AudioUnit* outAudioUnit);
// A null procedure removes the callback (the node then gives silence).
OSStatus AUGraphSetNodeInputCallback(AUGraph inGraph, AUNode inDestNode, UInt32 inDestInputNumber,
                                     const AURenderCallbackStruct* inInputCallback);
OSStatus AUGraphInitialize(AUGraph inGraph);
OSStatus AUGraphUninitialize(AUGraph inGraph);
OSStatus AUGraphStart(AUGraph inGraph);
OSStatus AUGraphStop(AUGraph inGraph);
// Disposes the units (uninitialising and stopping first).
OSStatus AUGraphClose(AUGraph inGraph);
OSStatus DisposeAUGraph(AUGraph inGraph);
OSStatus AUGraphIsInitialized(AUGraph inGraph, Boolean* outIsInitialized);
OSStatus AUGraphIsRunning(AUGraph inGraph, Boolean* outIsRunning);
OSStatus AUGraphIsOpen(AUGraph inGraph, Boolean* outIsOpen);

// ------------------------------------------------------------- test controls

enum class AUGraphCall {
    kNew,
    kOpen,
    kAddNode,
    kConnect,
    kNodeInfo,
    kSetInputCallback,
    kInitialize,
    kStart,
    kStop,
    kCount
};

// The next `times` calls of that kind (every later one for -1) fail with
// status; status 0 makes them work again.
void setGraphCallFailure(AUGraphCall call, OSStatus status, int times = -1);
void clearGraphCallFailures();
// How many calls of that kind were made (failed ones included).
int graphCallCount(AUGraphCall call);
// Graphs made and not yet disposed.
int liveGraphCount();

} // namespace audiotoolbox
} // namespace zvplatform
