/*
 * Plays buffers filled by the caller, in the order they were enqueued, through a default output
 * unit. The unit calls render on its own thread; render copies bytes from the front of the queue,
 * fills any shortage with silence and gives finished buffers back through the callback, which may
 * enqueue them again. The mutex guards the queue against the calling threads and is released
 * before a callback runs. Stopping or disposing halts the unit first and then returns whatever is
 * still queued. Process-wide counters and preset failures let tests observe and steer many of the
 * calls.
 */
#include "platform/audiotoolbox/AudioQueue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace zvplatform {
namespace audiotoolbox {

namespace {

constexpr size_t kCallKinds = static_cast<size_t>(AudioQueueCall::kCount);

// Shared by all queues of the process and indexed by AudioQueueCall. The atomics are independent
// of each other and publish no other data, so relaxed access is enough.
struct QueueControls {
    std::array<std::atomic<OSStatus>, kCallKinds> failures{};
    std::array<std::atomic<int>, kCallKinds> counts{};
    std::atomic<int> liveQueues{0};
};

QueueControls& queueControls() {
    static QueueControls c;
    return c;
}

// Counts the call and returns the status set for its kind; a non-zero one makes the caller return
// before it looks at its arguments. Counting comes first, so failed calls are included.
OSStatus enter(AudioQueueCall call) {
    const size_t i = static_cast<size_t>(call);
    queueControls().counts[i].fetch_add(1, std::memory_order_relaxed);
    return queueControls().failures[i].load(std::memory_order_relaxed);
}

} // namespace

// buffers owns the memory of every allocated buffer until the queue is disposed; queued and played
// only point into that set. The unit holds the queue's address as its callback argument, so the
// object must stay where it is while the unit exists.
struct OpaqueAudioQueue {
    AudioStreamBasicDescription format{};
    AudioQueueOutputCallback callback = nullptr;
    void* userData = nullptr;
    AudioUnit unit = nullptr;
    float volume = 1.0f;

    std::mutex mutex;                         // queued, offset, buffers
    std::deque<AudioQueueBufferRef> queued;   // played from the front
    UInt32 offset = 0;                        // bytes of the front buffer played
    std::vector<AudioQueueBufferRef> buffers; // every buffer of the queue
    // A member rather than a local, so that its capacity is reused from one render to the next.
    std::vector<AudioQueueBufferRef> played;  // the unit's thread only

    static OSStatus render(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                           AudioBufferList* ioData);
    // Stops the unit and hands every enqueued buffer back.
    void stopAndReturn();
};

OSStatus OpaqueAudioQueue::render(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32,
                                  UInt32 frames, AudioBufferList* ioData) {
    auto* q = static_cast<OpaqueAudioQueue*>(refCon);
    uint8_t* dst = static_cast<uint8_t*>(ioData->mBuffers[0].mData);
    // In bytes, limited to what the unit's buffer can take.
    size_t want = std::min<size_t>(static_cast<size_t>(frames) * q->format.mBytesPerFrame,
                                   ioData->mBuffers[0].mDataByteSize);
    q->played.clear();
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        // One request may span several buffers. With 2048 bytes wanted and buffers of 1600 bytes
        // queued, the first is used up, 448 bytes come from the second, and offset stays at 448
        // for the next render.
        while (want > 0 && !q->queued.empty()) {
            AudioQueueBufferRef b = q->queued.front();
            // Depends on offset being below the buffer's size, which holds as empty buffers are
            // refused and offset returns to 0 with each pop. The size is read afresh each time, so
            // it must not change while the buffer is queued.
            const size_t n = std::min<size_t>(want, b->mAudioDataByteSize - q->offset);
            std::memcpy(dst, static_cast<const uint8_t*>(b->mAudioData) + q->offset, n);
            dst += n;
            want -= n;
            q->offset += static_cast<UInt32>(n);
            if (q->offset >= b->mAudioDataByteSize) {
                q->queued.pop_front();
                q->offset = 0;
                q->played.push_back(b);
            }
        }
    }
    // dst has moved past the copied bytes, so only the uncovered tail is silenced; with an empty
    // queue that is the whole request.
    if (want > 0) std::memset(dst, 0, want);
    // Runs after the lock is released: a callback usually enqueues the buffer again, and
    // AudioQueueEnqueueBuffer takes the same mutex, which is not recursive. The buffer has left
    // queued by now, so it is not refused as a duplicate.
    for (AudioQueueBufferRef b : q->played) q->callback(q->userData, q, b);
    q->played.clear();
    return noErr;
}

void OpaqueAudioQueue::stopAndReturn() {
    AudioOutputUnitStop(unit);
    std::deque<AudioQueueBufferRef> left;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Swapping empties the queue under the lock and lets the callbacks run without it. A
        // buffer enqueued again from a callback lands in the new, empty queue. The partly played
        // front buffer is returned as well, and offset 0 makes the next one start at its
        // beginning.
        left.swap(queued);
        offset = 0;
    }
    for (AudioQueueBufferRef b : left) callback(userData, this, b);
}

OSStatus AudioQueueNewOutput(const AudioStreamBasicDescription* inFormat, AudioQueueOutputCallback inCallbackProc,
                             void* inUserData, void* inCallbackRunLoop, void* inCallbackRunLoopMode, UInt32 inFlags,
                             AudioQueueRef* outAQ) {
    if (const OSStatus injected = enter(AudioQueueCall::kNewOutput)) return injected;
    // Run loops are refused because callbacks are made directly, from render or from the thread
    // that stops the queue.
    if (inFormat == nullptr || inCallbackProc == nullptr || outAQ == nullptr || inCallbackRunLoop != nullptr ||
        inCallbackRunLoopMode != nullptr || inFlags != 0) {
        return kAudio_ParamError;
    }
    if ((inFormat->mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0) return kAudioUnitErr_FormatNotSupported;
    const AudioComponentDescription desc{kAudioUnitType_Output, kAudioUnitSubType_DefaultOutput,
                                         kAudioUnitManufacturer_System, 0, 0};
    AudioComponent component = AudioComponentFindNext(nullptr, &desc);
    if (component == nullptr) return kAudioUnitErr_NoDevice;
    auto* q = new OpaqueAudioQueue();
    q->format = *inFormat;
    q->callback = inCallbackProc;
    q->userData = inUserData;
    OSStatus status = AudioComponentInstanceNew(component, &q->unit);
    if (status == noErr) {
        status = AudioUnitSetProperty(q->unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, inFormat,
                                      sizeof(*inFormat));
    }
    const AURenderCallbackStruct cb{&OpaqueAudioQueue::render, q};
    // Each step runs only if the previous ones succeeded, and the format and callback are in place
    // before the unit is initialised.
    if (status == noErr) {
        status = AudioUnitSetProperty(q->unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb,
                                      sizeof(cb));
    }
    if (status == noErr) status = AudioUnitInitialize(q->unit);
    if (status != noErr) {
        // The unit is still null when creating the instance was what failed. outAQ is left
        // untouched on every failure.
        if (q->unit != nullptr) AudioComponentInstanceDispose(q->unit);
        delete q;
        return status;
    }
    queueControls().liveQueues.fetch_add(1, std::memory_order_relaxed);
    *outAQ = q;
    return noErr;
}

OSStatus AudioQueueAllocateBuffer(AudioQueueRef inAQ, UInt32 inBufferByteSize, AudioQueueBufferRef* outBuffer) {
    if (const OSStatus injected = enter(AudioQueueCall::kAllocateBuffer)) return injected;
    if (inAQ == nullptr || outBuffer == nullptr || inBufferByteSize == 0) return kAudio_ParamError;
    // The bytes start as zeros. The buffer belongs to the queue and is freed in AudioQueueDispose.
    auto* b = new AudioQueueBuffer{inBufferByteSize, new uint8_t[inBufferByteSize](), 0, nullptr};
    std::lock_guard<std::mutex> lock(inAQ->mutex);
    inAQ->buffers.push_back(b);
    *outBuffer = b;
    return noErr;
}

OSStatus AudioQueueEnqueueBuffer(AudioQueueRef inAQ, AudioQueueBufferRef inBuffer, UInt32, const void*) {
    if (const OSStatus injected = enter(AudioQueueCall::kEnqueue)) return injected;
    if (inAQ == nullptr || inBuffer == nullptr) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(inAQ->mutex);
    // The buffer must come from this queue and must not be waiting already; a second entry would
    // play it twice and return it twice.
    if (std::find(inAQ->buffers.begin(), inAQ->buffers.end(), inBuffer) == inAQ->buffers.end() ||
        std::find(inAQ->queued.begin(), inAQ->queued.end(), inBuffer) != inAQ->queued.end()) {
        return kAudioQueueErr_InvalidBuffer;
    }
    // At least 1, so the remainder below does not divide by zero when the format gives no frame
    // size. With 4-byte frames 1024 bytes pass and 1022 are refused, which keeps each buffer
    // starting on a frame boundary.
    const UInt32 frameBytes = std::max<UInt32>(1, inAQ->format.mBytesPerFrame);
    if (inBuffer->mAudioDataByteSize == 0 || inBuffer->mAudioDataByteSize > inBuffer->mAudioDataBytesCapacity ||
        inBuffer->mAudioDataByteSize % frameBytes != 0) {
        return kAudioQueueErr_BufferEmpty;
    }
    inAQ->queued.push_back(inBuffer);
    return noErr;
}

OSStatus AudioQueueStart(AudioQueueRef inAQ, const AudioTimeStamp*) {
    if (const OSStatus injected = enter(AudioQueueCall::kStart)) return injected;
    if (inAQ == nullptr) return kAudio_ParamError;
    // Buffers need not be enqueued first; until some are, render produces silence.
    return AudioOutputUnitStart(inAQ->unit);
}

// The flag is ignored: stopping is immediate, and queued buffers come back through the callback
// before this returns.
OSStatus AudioQueueStop(AudioQueueRef inAQ, bool) {
    if (const OSStatus injected = enter(AudioQueueCall::kStop)) return injected;
    if (inAQ == nullptr) return kAudio_ParamError;
    inAQ->stopAndReturn();
    return noErr;
}

OSStatus AudioQueueDispose(AudioQueueRef inAQ, bool) {
    if (inAQ == nullptr) return kAudio_ParamError;
    inAQ->stopAndReturn();
    // The unit goes before the buffers and the queue, since render reads both. The callback has
    // received its last buffers by then, and their pointers become invalid below.
    AudioComponentInstanceDispose(inAQ->unit);
    for (AudioQueueBufferRef b : inAQ->buffers) {
        delete[] static_cast<uint8_t*>(b->mAudioData);
        delete b;
    }
    delete inAQ;
    queueControls().liveQueues.fetch_sub(1, std::memory_order_relaxed);
    return noErr;
}

OSStatus AudioQueueSetParameter(AudioQueueRef inAQ, AudioQueueParameterID inParamID,
                                AudioQueueParameterValue inValue) {
    if (const OSStatus injected = enter(AudioQueueCall::kSetParameter)) return injected;
    if (inAQ == nullptr) return kAudio_ParamError;
    if (inParamID != kAudioQueueParam_Volume) return kAudioQueueErr_InvalidParameter;
    const OSStatus status =
        AudioUnitSetParameter(inAQ->unit, kHALOutputParam_Volume, kAudioUnitScope_Global, 0, inValue, 0);
    // The stored volume changes only when the unit accepts the value, and is kept within 0 to 1:
    // setting 1.5 passes 1.5 to the unit, but AudioQueueGetParameter then reports 1.
    if (status == noErr) inAQ->volume = std::clamp(inValue, 0.0f, 1.0f);
    return status;
}

OSStatus AudioQueueGetParameter(AudioQueueRef inAQ, AudioQueueParameterID inParamID,
                                AudioQueueParameterValue* outValue) {
    if (inAQ == nullptr || outValue == nullptr) return kAudio_ParamError;
    if (inParamID != kAudioQueueParam_Volume) return kAudioQueueErr_InvalidParameter;
    *outValue = inAQ->volume;
    return noErr;
}

void setQueueCallFailure(AudioQueueCall call, OSStatus status) {
    const size_t i = static_cast<size_t>(call);
    // kCount is not a kind of call, so it and anything above are ignored. A status of 0 lets the
    // calls through again.
    if (i < kCallKinds) queueControls().failures[i].store(status, std::memory_order_relaxed);
}

void clearQueueCallFailures() {
    // Only the preset failures are cleared; the call counts keep running.
    for (auto& f : queueControls().failures) f.store(noErr, std::memory_order_relaxed);
}

int queueCallCount(AudioQueueCall call) {
    const size_t i = static_cast<size_t>(call);
    return i < kCallKinds ? queueControls().counts[i].load(std::memory_order_relaxed) : 0;
}

// Counts queues that were created successfully and not yet disposed, as the number rises only at
// the end of AudioQueueNewOutput.
int liveQueueCount() { return queueControls().liveQueues.load(std::memory_order_relaxed); }

} // namespace audiotoolbox
} // namespace zvplatform
