/*
 * Implements the audio graph calls on top of this platform's audio units. A graph keeps a list of
 * nodes, each with at most one unit, and connections that let an output unit pull its sound from a
 * converter. Opening creates the units, initializing prepares them and starting runs the outputs;
 * stopping, uninitializing and closing undo these steps in reverse, and each of them first undoes
 * the later ones. A mutex in each graph guards its state. Beside that, process-wide atomic
 * counters record calls and can make a chosen kind of call return a set error.
 */
#include "platform/audiotoolbox/AUGraph.h"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/audiotoolbox/UnitInternal.h"

namespace zvplatform {
namespace audiotoolbox {

namespace {

// Call kinds serve as array indexes, so each kind passed to enter must have a value below kCount.
constexpr size_t kCallKinds = static_cast<size_t>(AUGraphCall::kCount);

// One set for all graphs, indexed by call kind. The fields are atomic because enter runs before
// any graph mutex is taken. A failure status of noErr, the initial value, means nothing is
// injected.
struct GraphControls {
    std::array<std::atomic<OSStatus>, kCallKinds> failures{};
    std::array<std::atomic<int>, kCallKinds> counts{};
    std::array<std::atomic<int>, kCallKinds> remaining{}; // failures left, -1 without end
    std::atomic<int> liveGraphs{0};
};

GraphControls& graphControls() {
    // Built on first use, so it is ready even when called while other static objects are being set
    // up.
    static GraphControls c;
    return c;
}

// Runs first in the calls that use it, ahead of their argument checks, so calls with bad arguments
// and injected failures are counted too. With a status set for 2 times, remaining goes 2, 1, 0:
// two calls fail and the third passes, although the status is still stored.
OSStatus enter(AUGraphCall call) {
    const size_t i = static_cast<size_t>(call);
    GraphControls& c = graphControls();
    c.counts[i].fetch_add(1, std::memory_order_relaxed);
    const OSStatus status = c.failures[i].load(std::memory_order_relaxed);
    if (status == noErr) return noErr;
    int left = c.remaining[i].load(std::memory_order_relaxed);
    while (left != -1) {
        if (left == 0) return noErr;
        // Takes one failure off the rest. If another thread was faster, the exchange reloads left
        // and the loop tests it again, so no more calls fail than were set.
        if (c.remaining[i].compare_exchange_weak(left, left - 1)) return status;
    }
    return status;
}

bool isOutput(const AudioComponentDescription& d) { return d.componentType == kAudioUnitType_Output; }
bool isConverter(const AudioComponentDescription& d) { return d.componentType == kAudioUnitType_FormatConverter; }

// The output unit's render callback when a converter feeds it.
OSStatus pullConverter(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp* stamp, UInt32,
                       UInt32 frames, AudioBufferList* ioData) {
    // refCon is the converter's unit, put there by OpaqueAUGraph::connect. The bus number is not
    // needed, as only input 0 can be connected.
    return converterRender(static_cast<AudioUnit>(refCon), stamp, frames, ioData);
}

} // namespace

// The flags build on each other: running implies initialized, and initialized implies open. The
// methods take no lock themselves; callers hold mutex, which is not recursive, so a method that
// locked it again would hang.
struct OpaqueAUGraph {
    struct Node {
        AUNode id;
        AudioComponentDescription desc;
        // Null while the graph is closed; created by makeUnit and disposed of by closeLocked.
        AudioUnit unit;
    };
    struct Connection {
        AUNode source;
        AUNode dest;
    };

    std::mutex mutex;
    bool open = false;
    bool initialized = false;
    bool running = false;
    // Ids start at 1 and are not reused, so 0 never names a node.
    AUNode nextId = 1;
    std::vector<Node> nodes;
    std::vector<Connection> connections;

    // The pointer leads into the nodes vector and is valid only until a node is added.
    Node* find(AUNode id) {
        for (Node& n : nodes) {
            if (n.id == id) return &n;
        }
        return nullptr;
    }

    OSStatus makeUnit(Node& n) {
        AudioComponent component = AudioComponentFindNext(nullptr, &n.desc);
        if (component == nullptr) return kAudio_ParamError;
        return AudioComponentInstanceNew(component, &n.unit);
    }

    // Sound is pulled, not pushed: the destination gets a render callback whose refCon is the
    // source unit. Both units must exist, so this works only once the graph's units are made.
    OSStatus connect(const Connection& c) {
        Node* source = find(c.source);
        Node* dest = find(c.dest);
        if (source == nullptr || dest == nullptr || source->unit == nullptr || dest->unit == nullptr) {
            return kAUGraphErr_NodeNotFound;
        }
        const AURenderCallbackStruct cb{&pullConverter, source->unit};
        return AudioUnitSetProperty(dest->unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb,
                                    sizeof(cb));
    }

    void stopLocked() {
        // Returns early unless running is set, which AUGraphStart has to work around after a
        // partial start.
        if (!running) return;
        for (Node& n : nodes) {
            if (isOutput(n.desc) && n.unit != nullptr) AudioOutputUnitStop(n.unit);
        }
        running = false;
    }

    void uninitializeLocked() {
        // Outputs stop first, so that none is still pulling from a converter while the units are
        // uninitialized.
        stopLocked();
        if (!initialized) return;
        for (Node& n : nodes) {
            if (n.unit != nullptr) AudioUnitUninitialize(n.unit);
        }
        initialized = false;
    }

    // Does not test open, because AUGraphOpen also calls it halfway, when some units exist and
    // open is still false. Nodes and connections stay, so the graph can be opened again; the unit
    // pointers are cleared, so a second close finds nothing to dispose of.
    void closeLocked() {
        uninitializeLocked();
        for (Node& n : nodes) {
            if (n.unit != nullptr) AudioComponentInstanceDispose(n.unit);
            n.unit = nullptr;
        }
        open = false;
    }
};

// The new graph is empty and closed. The caller owns it and gives it back with DisposeAUGraph,
// which also lowers the live count.
OSStatus NewAUGraph(AUGraph* outGraph) {
    if (const OSStatus injected = enter(AUGraphCall::kNew)) return injected;
    if (outGraph == nullptr) return kAudio_ParamError;
    *outGraph = new OpaqueAUGraph();
    graphControls().liveGraphs.fetch_add(1, std::memory_order_relaxed);
    return noErr;
}

OSStatus AUGraphOpen(AUGraph inGraph) {
    if (const OSStatus injected = enter(AUGraphCall::kOpen)) return injected;
    if (inGraph == nullptr) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(inGraph->mutex);
    // A second open succeeds without making the units again, which would lose the existing ones.
    if (inGraph->open) return noErr;
    for (OpaqueAUGraph::Node& n : inGraph->nodes) {
        if (const OSStatus status = inGraph->makeUnit(n)) {
            inGraph->closeLocked();
            return status;
        }
    }
    inGraph->open = true;
    // Connections made while the graph was closed take effect here, after the loop above has
    // created all units. A failure closes everything again and reports the first error.
    for (const OpaqueAUGraph::Connection& c : inGraph->connections) {
        if (const OSStatus status = inGraph->connect(c)) {
            inGraph->closeLocked();
            return status;
        }
    }
    return noErr;
}

OSStatus AUGraphAddNode(AUGraph inGraph, const AudioComponentDescription* inDescription, AUNode* outNode) {
    if (const OSStatus injected = enter(AUGraphCall::kAddNode)) return injected;
    if (inGraph == nullptr || inDescription == nullptr || outNode == nullptr) return kAudio_ParamError;
    // Checked even on a closed graph, so an unknown component fails here and not later in
    // AUGraphOpen.
    if (AudioComponentFindNext(nullptr, inDescription) == nullptr) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(inGraph->mutex);
    OpaqueAUGraph::Node n{inGraph->nextId, *inDescription, nullptr};
    // On an open graph the unit is made at once. If that fails, the node is not added and its id
    // is not used up.
    if (inGraph->open) {
        if (const OSStatus status = inGraph->makeUnit(n)) return status;
    }
    ++inGraph->nextId;
    inGraph->nodes.push_back(n);
    *outNode = n.id;
    return noErr;
}

OSStatus AUGraphConnectNodeInput(AUGraph inGraph, AUNode inSourceNode, UInt32 inSourceOutputNumber,
                                 AUNode inDestNode, UInt32 inDestInputNumber) {
    if (const OSStatus injected = enter(AUGraphCall::kConnect)) return injected;
    if (inGraph == nullptr) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(inGraph->mutex);
    OpaqueAUGraph::Node* source = inGraph->find(inSourceNode);
    OpaqueAUGraph::Node* dest = inGraph->find(inDestNode);
    if (source == nullptr || dest == nullptr) return kAUGraphErr_NodeNotFound;
    // The one supported shape is output 0 of a converter into input 0 of an output unit.
    if (!isConverter(source->desc) || !isOutput(dest->desc) || inSourceOutputNumber != 0 || inDestInputNumber != 0) {
        return kAUGraphErr_InvalidConnection;
    }
    const OpaqueAUGraph::Connection c{inSourceNode, inDestNode};
    // An open graph is wired now, and the connection is stored only if that worked; a closed one
    // just stores it for AUGraphOpen.
    if (inGraph->open) {
        if (const OSStatus status = inGraph->connect(c)) return status;
    }
    inGraph->connections.push_back(c);
    return noErr;
}

OSStatus AUGraphNodeInfo(AUGraph inGraph, AUNode inNode, AudioComponentDescription* outDescription,
                         AudioUnit* outAudioUnit) {
    if (const OSStatus injected = enter(AUGraphCall::kNodeInfo)) return injected;
    if (inGraph == nullptr) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(inGraph->mutex);
    OpaqueAUGraph::Node* n = inGraph->find(inNode);
    if (n == nullptr) return kAUGraphErr_NodeNotFound;
    // Tested before any output is written, so a failed call changes neither. The description alone
    // can be read from a closed graph.
    if (outAudioUnit != nullptr && n->unit == nullptr) return kAudioUnitErr_Uninitialized;
    if (outDescription != nullptr) *outDescription = n->desc;
    if (outAudioUnit != nullptr) *outAudioUnit = n->unit;
    return noErr;
}

// Needs the node's unit, so the graph must be open. The callback is not kept in the graph: closing
// disposes of the unit, and after a new open it must be set again. It uses the same unit property
// as a connection.
OSStatus AUGraphSetNodeInputCallback(AUGraph inGraph, AUNode inDestNode, UInt32 inDestInputNumber,
                                     const AURenderCallbackStruct* inInputCallback) {
    if (const OSStatus injected = enter(AUGraphCall::kSetInputCallback)) return injected;
    if (inGraph == nullptr || inInputCallback == nullptr || inDestInputNumber != 0) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(inGraph->mutex);
    OpaqueAUGraph::Node* n = inGraph->find(inDestNode);
    if (n == nullptr || n->unit == nullptr) return kAUGraphErr_NodeNotFound;
    return AudioUnitSetProperty(n->unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                                inInputCallback, sizeof(*inInputCallback));
}

OSStatus AUGraphInitialize(AUGraph inGraph) {
    if (const OSStatus injected = enter(AUGraphCall::kInitialize)) return injected;
    if (inGraph == nullptr) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(inGraph->mutex);
    if (!inGraph->open) return kAudioUnitErr_Uninitialized;
    if (inGraph->initialized) return noErr;
    // Converters first: an output unit starts pulling them once it runs.
    for (int pass = 0; pass < 2; ++pass) {
        for (OpaqueAUGraph::Node& n : inGraph->nodes) {
            // Pass 0 takes the nodes that are not outputs, pass 1 the outputs, whatever order they
            // were added in.
            if (isOutput(n.desc) != (pass == 1)) continue;
            if (const OSStatus status = AudioUnitInitialize(n.unit)) {
                // Rolls back all nodes, including those not reached yet, and initialized stays
                // false, so the call can be repeated.
                for (OpaqueAUGraph::Node& m : inGraph->nodes) AudioUnitUninitialize(m.unit);
                return status;
            }
        }
    }
    inGraph->initialized = true;
    return noErr;
}

// Also stops a running graph, and succeeds with nothing to do on one that is not initialized. It
// does not go through enter, so it is neither counted nor made to fail.
OSStatus AUGraphUninitialize(AUGraph inGraph) {
    if (inGraph == nullptr) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(inGraph->mutex);
    inGraph->uninitializeLocked();
    return noErr;
}

OSStatus AUGraphStart(AUGraph inGraph) {
    if (const OSStatus injected = enter(AUGraphCall::kStart)) return injected;
    if (inGraph == nullptr) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(inGraph->mutex);
    if (!inGraph->initialized) return kAudioUnitErr_Uninitialized;
    if (inGraph->running) return noErr;
    for (OpaqueAUGraph::Node& n : inGraph->nodes) {
        if (!isOutput(n.desc)) continue;
        if (const OSStatus status = AudioOutputUnitStart(n.unit)) {
            // Some outputs may already run. stopLocked does nothing unless running is set, so it
            // is set just for this call, which clears it again.
            inGraph->running = true;
            inGraph->stopLocked();
            return status;
        }
    }
    inGraph->running = true;
    return noErr;
}

// Leaves the graph initialized, so AUGraphStart can follow directly.
OSStatus AUGraphStop(AUGraph inGraph) {
    if (const OSStatus injected = enter(AUGraphCall::kStop)) return injected;
    if (inGraph == nullptr) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(inGraph->mutex);
    inGraph->stopLocked();
    return noErr;
}

OSStatus AUGraphClose(AUGraph inGraph) {
    if (inGraph == nullptr) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(inGraph->mutex);
    inGraph->closeLocked();
    return noErr;
}

OSStatus DisposeAUGraph(AUGraph inGraph) {
    if (inGraph == nullptr) return kAudio_ParamError;
    {
        // The lock must end before the delete, since the mutex is part of the graph and would be
        // unlocked after its destruction. No other thread may use the graph any more at this
        // point.
        std::lock_guard<std::mutex> lock(inGraph->mutex);
        inGraph->closeLocked();
    }
    delete inGraph;
    graphControls().liveGraphs.fetch_sub(1, std::memory_order_relaxed);
    return noErr;
}

OSStatus AUGraphIsInitialized(AUGraph inGraph, Boolean* outIsInitialized) {
    if (inGraph == nullptr || outIsInitialized == nullptr) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(inGraph->mutex);
    *outIsInitialized = inGraph->initialized ? 1 : 0;
    return noErr;
}

OSStatus AUGraphIsRunning(AUGraph inGraph, Boolean* outIsRunning) {
    if (inGraph == nullptr || outIsRunning == nullptr) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(inGraph->mutex);
    *outIsRunning = inGraph->running ? 1 : 0;
    return noErr;
}

OSStatus AUGraphIsOpen(AUGraph inGraph, Boolean* outIsOpen) {
    if (inGraph == nullptr || outIsOpen == nullptr) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(inGraph->mutex);
    *outIsOpen = inGraph->open ? 1 : 0;
    return noErr;
}

// A negative times means without end, 0 lets calls through, and a status of noErr turns the
// failure off. Kinds out of range are ignored.
void setGraphCallFailure(AUGraphCall call, OSStatus status, int times) {
    const size_t i = static_cast<size_t>(call);
    if (i >= kCallKinds) return;
    graphControls().remaining[i].store(times < 0 ? -1 : times, std::memory_order_relaxed);
    graphControls().failures[i].store(status, std::memory_order_relaxed);
}

// Clears only the statuses. Old remaining values do no harm, as enter returns before reading them,
// and the call counts stay.
void clearGraphCallFailures() {
    for (auto& f : graphControls().failures) f.store(noErr, std::memory_order_relaxed);
}

// Counts run for the life of the process and are never reset, so a caller interested in one
// stretch compares two readings. An unknown kind gives 0.
int graphCallCount(AUGraphCall call) {
    const size_t i = static_cast<size_t>(call);
    return i < kCallKinds ? graphControls().counts[i].load(std::memory_order_relaxed) : 0;
}

// Graphs created and not yet disposed of; a NewAUGraph that failed does not count.
int liveGraphCount() { return graphControls().liveGraphs.load(std::memory_order_relaxed); }

} // namespace audiotoolbox
} // namespace zvplatform
