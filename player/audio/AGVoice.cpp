/*
 * Plays a voice's PCM blocks through an AUGraph in which a format converter feeds the default
 * output unit. Writes fill blocks taken from a free list; the graph asks for them on the output
 * unit's thread, where renderCallback finds the voice through the graph's parent and hands the
 * request to render. The voice's open describes both formats, prepares the blocks, then gets a
 * graph of its own or one from the shared pool and builds it if the formats differ. Its close
 * stops the graph, returns it to the pool still built or deletes it, and only then clears the
 * blocks that the callback reads.
 */
#include "player/audio/AGVoice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"
#include "core/zvm/ZVAVPlayerLifeCycle.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace at = zvplatform::audiotoolbox;

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AGVoice.cpp";

// Passes `this` as the log context, so it can be used only in non-static member functions, not in
// graphFlag or renderCallback.
#define AG_LOG(level, ...) av_logger_cprintf((level), kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// The voice looks this key up in open to choose between the pool and a graph of its own, then sets
// it on the graph, where stop reads it.
constexpr int kKeyPooled = 771;
constexpr int kKeyMaxFrames = 1015;
constexpr int kKeyPreferBlocks = 58;
constexpr int kKeyDrained = 129;
constexpr int kKeyCode = 98;
constexpr int kKeyPts = 67;
constexpr int kCodeResume = 4;
constexpr int kCodePause = 3;

// A null graph and a failed query both count as false, so callers may ask before a build or after
// a dispose without a check of their own.
bool graphFlag(at::AUGraph graph, at::OSStatus (*query)(at::AUGraph, at::Boolean*)) {
    at::Boolean value = 0;
    return graph != nullptr && query(graph, &value) == at::noErr && value != 0;
}

} // namespace

// ---------------------------------------------------------------- AVAudioGraph

AVAudioGraph::AVAudioGraph() : AVSource(0, 0, -1, nullptr) {}

AVAudioGraph::~AVAudioGraph() { close(true); }

int AVAudioGraph::setIntValue(int key, int value) {
    switch (valueKey(key)) {
    case kKeyPooled:
        mPooled = value != 0;
        return 0;
    case kKeyMaxFrames:
        // Only stored here: updateDataFormat hands the value to both units, so a graph that is
        // already built keeps its old limit until it is rebuilt.
        mMaxFramesPerSlice = static_cast<uint32_t>(value);
        return 0;
    default:
        return AVSource::setIntValue(key, value);
    }
}

int AVAudioGraph::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case kKeyPooled:
        return mPooled ? 1 : 0;
    case kKeyMaxFrames:
        return static_cast<int>(mMaxFramesPerSlice);
    default:
        return AVSource::getIntValue(key, defaultValue);
    }
}

bool AVAudioGraph::isAudioGraphInitialized() const { return graphFlag(mAUGraph, &at::AUGraphIsInitialized); }
bool AVAudioGraph::isAudioGraphRunning() const { return graphFlag(mAUGraph, &at::AUGraphIsRunning); }
bool AVAudioGraph::isAudioGraphOpen() const { return graphFlag(mAUGraph, &at::AUGraphIsOpen); }

// The left value sets the output unit's one volume parameter and the right value is ignored.
// Nothing happens before a build, so AGVoice::start applies the voice's volume again once the
// graph runs.
void AVAudioGraph::setVolume(float left, float) {
    if (mOutputUnit != nullptr) {
        at::AudioUnitSetParameter(mOutputUnit, at::kHALOutputParam_Volume, at::kAudioUnitScope_Input, 0, left, 0);
    }
}

int AVAudioGraph::initRenderCallback() {
    if (mConverterNode == -1) return -1;
    // `this` travels as the untyped refCon and renderCallback casts it back to AVAudioGraph*, so
    // the graph object must outlive the installed callback.
    const at::AURenderCallbackStruct cb{&AVAudioGraph::renderCallback, this};
    return at::AUGraphSetNodeInputCallback(mAUGraph, mConverterNode, 0, &cb) == at::noErr ? 0 : -1;
}

// Asks the converter itself for its two stream formats instead of keeping copies. A graph that is
// missing or not initialised, or a query that fails, counts as needing an update, which leads the
// caller to rebuild.
bool AVAudioGraph::isDataFormatUpdateNeeded(const ASBD& in, const ASBD& out) const {
    if (mAUGraph == nullptr || mConverterUnit == nullptr || !isAudioGraphInitialized()) return true;
    ASBD haveIn{};
    ASBD haveOut{};
    at::UInt32 size = sizeof(ASBD);
    if (at::AudioUnitGetProperty(mConverterUnit, at::kAudioUnitProperty_StreamFormat, at::kAudioUnitScope_Input, 0,
                                 &haveIn, &size) != at::noErr) {
        return true;
    }
    // The size is an in/out argument that the first query may have changed, so it is set again.
    size = sizeof(ASBD);
    if (at::AudioUnitGetProperty(mConverterUnit, at::kAudioUnitProperty_StreamFormat, at::kAudioUnitScope_Output, 0,
                                 &haveOut, &size) != at::noErr) {
        return true;
    }
    // The comparison covers every byte, the reserved field included, so callers must start from
    // zeroed descriptions, as AGVoice::open does with `{}`.
    return std::memcmp(&haveOut, &out, sizeof(ASBD)) != 0 || std::memcmp(&haveIn, &in, sizeof(ASBD)) != 0;
}

// Disposes the old graph, then builds in a fixed order: open, add nodes, connect, fetch units, set
// formats and slice size, install the callback, initialise. Both units must be set up before
// AUGraphInitialize, because the slice size cannot be changed on an initialised unit.
int AVAudioGraph::updateDataFormat(const ASBD& in, const ASBD& out) {
    if (mAUGraph != nullptr) close(true);
    const at::AudioComponentDescription outputDesc{at::kAudioUnitType_Output, at::kAudioUnitSubType_DefaultOutput,
                                                   at::kAudioUnitManufacturer_System, 0, 0};
    const at::AudioComponentDescription converterDesc{at::kAudioUnitType_FormatConverter,
                                                      at::kAudioUnitSubType_AUConverter,
                                                      at::kAudioUnitManufacturer_System, 0, 0};
    at::OSStatus status = at::NewAUGraph(&mAUGraph);
    if (status != at::noErr) {
        mAUGraph = nullptr;
        AG_LOG(AV_LOG_LEVEL_ERROR, "new graph error, status:%d", static_cast<int>(status));
        return -1;
    }
    at::AUNode outputNode = -1;
    at::AUNode converterNode = -1;
    const at::UInt32 frames = mMaxFramesPerSlice;
    // The loop body runs once; each break leaves the failing status in place, so one block below
    // does the logging and the clean-up for all steps.
    do {
        // Opening the graph is what instantiates the audio units, and AUGraphNodeInfo below needs
        // them to exist.
        if ((status = at::AUGraphOpen(mAUGraph)) != at::noErr) break;
        if ((status = at::AUGraphAddNode(mAUGraph, &outputDesc, &outputNode)) != at::noErr) break;
        if ((status = at::AUGraphAddNode(mAUGraph, &converterDesc, &converterNode)) != at::noErr) break;
        // Stored before the end of the build because initRenderCallback reads the member and
        // refuses while it is -1.
        mConverterNode = converterNode;
        if ((status = at::AUGraphConnectNodeInput(mAUGraph, converterNode, 0, outputNode, 0)) != at::noErr) break;
        if ((status = at::AUGraphNodeInfo(mAUGraph, converterNode, nullptr, &mConverterUnit)) != at::noErr) break;
        if ((status = at::AUGraphNodeInfo(mAUGraph, outputNode, nullptr, &mOutputUnit)) != at::noErr) break;
        if ((status = at::AudioUnitSetProperty(mConverterUnit, at::kAudioUnitProperty_StreamFormat,
                                               at::kAudioUnitScope_Input, 0, &in, sizeof(in))) != at::noErr) {
            break;
        }
        if ((status = at::AudioUnitSetProperty(mConverterUnit, at::kAudioUnitProperty_StreamFormat,
                                               at::kAudioUnitScope_Output, 0, &out, sizeof(out))) != at::noErr) {
            break;
        }
        // The output unit's input gets the same format as the converter's output, so the
        // connection between the two needs no further conversion.
        if ((status = at::AudioUnitSetProperty(mOutputUnit, at::kAudioUnitProperty_StreamFormat,
                                               at::kAudioUnitScope_Input, 0, &out, sizeof(out))) != at::noErr) {
            break;
        }
        if ((status = at::AudioUnitSetProperty(mConverterUnit, at::kAudioUnitProperty_MaximumFramesPerSlice,
                                               at::kAudioUnitScope_Global, 0, &frames, sizeof(frames))) !=
            at::noErr) {
            break;
        }
        if ((status = at::AudioUnitSetProperty(mOutputUnit, at::kAudioUnitProperty_MaximumFramesPerSlice,
                                               at::kAudioUnitScope_Global, 0, &frames, sizeof(frames))) !=
            at::noErr) {
            break;
        }
        if (initRenderCallback() != 0) {
            // initRenderCallback returns a plain -1 and status still holds noErr from the call
            // before; without this the failure would pass for a finished build.
            status = at::kAudio_ParamError;
            break;
        }
        status = at::AUGraphInitialize(mAUGraph);
    } while (false);
    if (status != at::noErr) {
        AG_LOG(AV_LOG_LEVEL_ERROR, "build graph error, status:%d", static_cast<int>(status));
        close(true);
        return -1;
    }
    ++mBuilds;
    return 0;
}

// Asks the graph whether it runs instead of relying on mGraphRunning, and brings the flag into
// line, since stop does nothing unless the flag is 1.
int AVAudioGraph::start() {
    if (mOutputUnit == nullptr) return 0;
    if (isAudioGraphRunning()) {
        mGraphRunning.store(1);
        return 0;
    }
    if (at::AUGraphStart(mAUGraph) != at::noErr) return -1;
    mGraphRunning.store(1);
    return 0;
}

void AVAudioGraph::stop() {
    if (mOutputUnit == nullptr || mGraphRunning.load() != 1) return;
    // A pooled graph drops its callback before it stops, so that it no longer refers to a voice
    // while it waits in the pool. AGVoice::open installs it again on a graph that it takes over
    // without a rebuild.
    if (mPooled && mConverterNode != -1) {
        const at::AURenderCallbackStruct none{nullptr, nullptr};
        at::AUGraphSetNodeInputCallback(mAUGraph, mConverterNode, 0, &none);
    }
    at::AUGraphStop(mAUGraph);
    mGraphRunning.store(0);
}

// Teardown runs in the reverse order of the build: stop, uninitialise, close, dispose. With
// dispose false it ends after the stop, which leaves the formats in the converter for the pool to
// match.
void AVAudioGraph::close(bool dispose) {
    if (mAUGraph == nullptr) return;
    if (mOutputUnit != nullptr && isAudioGraphRunning()) {
        // stop returns early unless the flag is 1, so the flag is first matched to the running
        // state just read from the graph.
        mGraphRunning.store(1);
        stop();
        if (isAudioGraphRunning()) at::AUGraphStop(mAUGraph);
    }
    mGraphRunning.store(0);
    if (!dispose) return;
    if (isAudioGraphInitialized()) at::AUGraphUninitialize(mAUGraph);
    if (isAudioGraphOpen()) at::AUGraphClose(mAUGraph);
    // With the node at -1 and the units null, the other methods see an unbuilt graph:
    // initRenderCallback returns -1, setVolume does nothing and isDataFormatUpdateNeeded returns
    // true.
    mConverterNode = -1;
    at::DisposeAUGraph(mAUGraph);
    mAUGraph = nullptr;
    mOutputUnit = nullptr;
    mConverterUnit = nullptr;
}

at::OSStatus AVAudioGraph::renderCallback(void* refCon, at::AudioUnitRenderActionFlags*, const at::AudioTimeStamp*,
                                          at::UInt32, at::UInt32 frames, at::AudioBufferList* list) {
    auto* graph = static_cast<AVAudioGraph*>(refCon);
    auto* voice = dynamic_cast<AGVoice*>(graph->parent());
    // The cast gives null when the graph has no parent or one that is not an AGVoice; the buffer
    // list is then left as it came.
    if (voice == nullptr) return at::noErr;
    return voice->render(list, frames);
}

// -------------------------------------------------------------- AudioGraphPool

AudioGraphPool& AudioGraphPool::sharedPool() {
    // Allocated once and not deleted, so no destructor runs at process exit while a voice might
    // still give a graph back.
    static AudioGraphPool* pool = new AudioGraphPool();
    return *pool;
}

AudioGraphPool::AudioGraphPool() = default;

AudioGraphPool::~AudioGraphPool() { close(); }

// Tests each pooled graph once, moving those that do not match to the back, so a complete miss
// leaves the order as it was. For example, with A, B, C and only C matching, A and B are moved
// behind it, C is returned and A, B remain. The count is taken first because the loop changes the
// queue.
AVAudioGraph* AudioGraphPool::getAudioGraphWithInputDataFormat(const ASBD& in, const ASBD& out) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (size_t i = 0, n = mGraphs.size(); i < n; ++i) {
        AVAudioGraph* graph = mGraphs.front();
        mGraphs.pop_front();
        if (!graph->isDataFormatUpdateNeeded(in, out)) return graph;
        mGraphs.push_back(graph);
    }
    // With three graphs in stock the front one is handed out although its formats differ; the
    // caller has to rebuild it. With two or fewer a new graph is made.
    if (mGraphs.size() > 2) {
        AVAudioGraph* oldest = mGraphs.front();
        mGraphs.pop_front();
        return oldest;
    }
    return new AVAudioGraph();
}

void AudioGraphPool::pushbackAudioGraph(AVAudioGraph* graph) {
    if (graph == nullptr) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // Cuts the link to the voice, which may be deleted while the graph stays in the pool.
    graph->addSource(nullptr);
    if (mTerminal) {
        graph->close(true);
        delete graph;
        return;
    }
    // Makes room first, so the stock does not grow past kMaxGraphs.
    if (mGraphs.size() >= kMaxGraphs) {
        AVAudioGraph* oldest = mGraphs.front();
        mGraphs.pop_front();
        oldest->close(true);
        delete oldest;
    }
    mGraphs.push_back(graph);
}

// Empties the member under the lock and returns the graphs, so clearPool can close them, which may
// take long, without holding up other voices.
std::deque<AVAudioGraph*> AudioGraphPool::takeAll() {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::exchange(mGraphs, {});
}

void AudioGraphPool::clearPool() {
    for (AVAudioGraph* graph : takeAll()) {
        graph->close(true);
        delete graph;
    }
}

// The flag is set before the stock is cleared: a graph pushed earlier is taken by clearPool, one
// pushed later is deleted by pushbackAudioGraph. The inner scope ends the lock because takeAll
// locks the same non-recursive mutex.
void AudioGraphPool::willTerminal() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mTerminal = true;
    }
    clearPool();
}

void AudioGraphPool::close() { clearPool(); }

size_t AudioGraphPool::size() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mGraphs.size();
}

// --------------------------------------------------------------------- AGVoice

AGVoice::AGVoice(AVSource* parent) : AVBlockVoice(kVoiceAudioGraph, parent) {}

// Without this the graph could go on calling into a voice that is gone. Inside the destructor the
// call resolves to this class's close.
AGVoice::~AGVoice() {
    if (mGraph != nullptr) close();
}

int AGVoice::getIntValue(int key, int defaultValue) const {
    if (valueKey(key) == kKeyDrained) return mBlockQueue.count() == 0 ? 0 : -1;
    return AVBlockVoice::getIntValue(key, defaultValue);
}

int AGVoice::statusReset() {
    updateVolumeFadeMode(kVoiceFadeNone);
    return AVBlockVoice::statusReset();
}

void AGVoice::setupVoiceSampleParameters() {
    if (AVSource::getIntValue(kKeyPreferBlocks, 0) == 0) {
        mBlockNumber = 10;
    } else {
        // Blocks for 240 ms, times 1000.
        const int64_t b = static_cast<int64_t>(mSampleRate) * 240 / mFrameSampleNB;
        // The value is in thousandths of a block, and the result lies between 3 and 10. At 48000
        // Hz, 1024 samples give 11250, so 10 blocks; 2048 samples give 5625, so 5; at 44100 Hz,
        // 4096 samples give 2583, which is 2 and is raised to 3.
        mBlockNumber = b >= 11000 ? 10 : std::max(static_cast<int>(b / 1000), 3);
    }
    applyResamplingMargin();
    mBufferSize = mFrameSampleNB * mChannels * mBytesPerSample;
}

int AGVoice::open() {
    if (ZVAVPlayerLifeCycle::isTerminal()) return -1;
    if (AVVoice::open() != 0 || mFrameSampleNB <= 0 || mFormatIndex == -1) return -1;
    AG_LOG(AV_LOG_LEVEL_INFO, "will open audio device.");

    // The blocks are interleaved: the flags of the interleaved member of the format's pair.
    const AVSupportFormat* table = getSupportFmts();
    AVAudioGraph::ASBD in{};
    in.mSampleRate = mSampleRate;
    in.mFormatID = at::kAudioFormatLinearPCM;
    // Clearing the lowest bit picks the even entry of a pair: index 5 reads entry 4, and index 4
    // reads itself.
    in.mFormatFlags = static_cast<at::UInt32>(table[mFormatIndex & ~1].formatFlags);
    in.mBytesPerPacket = static_cast<at::UInt32>(mBytesPerSample * mChannels);
    in.mFramesPerPacket = 1;
    in.mBytesPerFrame = static_cast<at::UInt32>(mBytesPerSample * mChannels);
    in.mChannelsPerFrame = static_cast<at::UInt32>(mChannels);
    in.mBitsPerChannel = static_cast<at::UInt32>(mBytesPerSample * 8);
    AVAudioGraph::ASBD out{};
    out.mSampleRate = mSampleRate;
    out.mFormatID = at::kAudioFormatLinearPCM;
    // The converter's output is packed signed 16-bit at the same rate and channel count; stereo
    // makes 4 bytes per frame.
    out.mFormatFlags = at::kAudioFormatFlagIsSignedInteger;
    out.mBytesPerPacket = static_cast<at::UInt32>(2 * mChannels);
    out.mFramesPerPacket = 1;
    out.mBytesPerFrame = static_cast<at::UInt32>(2 * mChannels);
    out.mChannelsPerFrame = static_cast<at::UInt32>(mChannels);
    out.mBitsPerChannel = 16;

    setupVoiceSampleParameters();
    clearBlocks();
    mQueuedSamples.store(0, std::memory_order_relaxed);
    // The caches are sized by mBlockNumber, so setupVoiceSampleParameters has to run before this,
    // and prepareBlocks after it.
    mBlockQueue.allocCaches(mBlockNumber);
    mFreeBlocks.allocCaches(mBlockNumber);
    mFreeBlocks.setMaximum(mBlockNumber);
    AG_LOG(AV_LOG_LEVEL_INFO, "will open audio device.mFrameSampleNB:%d,perFrame:%d.mChannels:%d", mFrameSampleNB,
           mBytesPerSample, mChannels);
    prepareBlocks();
    // Checked a second time because termination may have begun while the blocks were being
    // prepared; no graph has been taken yet, so close only has the blocks to undo.
    if (ZVAVPlayerLifeCycle::isTerminal()) {
        close();
        return -1;
    }

    mFromPool = AVSource::getIntValue(kKeyPooled, 0) != 0;
    AVAudioGraph* graph = nullptr;
    if (mFromPool) {
        graph = AudioGraphPool::sharedPool().getAudioGraphWithInputDataFormat(in, out);
        AG_LOG(AV_LOG_LEVEL_INFO, "got instance: %p from AudioGraphPool", static_cast<void*>(graph));
        if (graph == nullptr) {
            AG_LOG(AV_LOG_LEVEL_ERROR, "get AVAudioGraph instace from pool failed...");
            close();
            return -1;
        }
    } else {
        graph = new AVAudioGraph();
    }
    // Stored before anything else can fail, so that each later close finds the graph and returns
    // or deletes it.
    mGraph = graph;
    graph->addSource(this);
    // Has to come before updateDataFormat, which reads the limit when it builds.
    if (mSampleRate == 48000) graph->setIntValue(kKeyMaxFrames, 4460);
    graph->setIntValue(kKeyPooled, mFromPool ? 1 : 0);
    // A new graph has no AUGraph yet, so it goes on to be built below. A pooled graph with
    // matching formats only needs its callback installed again; if that fails, it is rebuilt too.
    if (!graph->isDataFormatUpdateNeeded(in, out)) {
        if (!mFromPool || graph->initRenderCallback() == 0) return 0;
        AG_LOG(AV_LOG_LEVEL_WARN, "pooled graph refused its callback, rebuilding");
    }
    if (graph->updateDataFormat(in, out) != 0) {
        // The failed build has already disposed the AUGraph. A pooled object still goes back to
        // the pool, where it reports that it needs an update and is rebuilt by whoever gets it
        // next.
        close();
        return -1;
    }
    return 0;
}

int AGVoice::start() {
    if (mGraph == nullptr || mGraph->start() != 0) return -1;
    // A value of -1 on both sides means that no volume is set, and the unit is then left at its
    // own level.
    if (mLeftVolume != -1.0f || mRightVolume != -1.0f) setVolume(mLeftVolume, mRightVolume);
    openContainers();
    mRunning.store(1, std::memory_order_release);
    return AVVoice::start();
}

void AGVoice::stop() {
    if (getState() == kStopped) return;
    AVVoice::stop();
    if (mGraph != nullptr) mGraph->stop();
    closeContainers();
    mRunning.store(0, std::memory_order_release);
    updateVolumeFadeMode(kVoiceFadeNone);
}

void AGVoice::close() {
    AVVoice::close();
    // The member is cleared as the graph is taken out, so a second close cannot return or delete
    // the same graph again.
    if (AVAudioGraph* graph = std::exchange(mGraph, nullptr)) {
        if (mFromPool) {
            // Stops without disposing, so a later voice with the same formats can skip the build.
            graph->close(false);
            AudioGraphPool::sharedPool().pushbackAudioGraph(graph);
        } else {
            graph->close();
            delete graph;
        }
    }
    updateVolumeFadeMode(kVoiceFadeNone);
    mRunning.store(0, std::memory_order_release);
    closeContainers();
    clearBlocks();
    mQueuedSamples.store(0, std::memory_order_relaxed);
}

void AGVoice::setVolume(float left, float right) {
    AVVoice::setVolume(left, right);
    // A negative left value reaches the base class but not the output unit.
    if (mGraph != nullptr && left >= 0.0f) mGraph->setVolume(left, right);
}

// Control buffers act on the voice first and are then passed on to the block voice as well. Only
// audio that arrives while the voice is started takes the waiting path through writeBlock.
int AGVoice::write(AVBuffer* buffer) {
    if (buffer == nullptr) return -1;
    if (buffer->bufType() == kBufferControl) {
        const int code = buffer->getIntValue(kKeyCode, -1);
        if (code == kCodeResume) {
            start();
        } else if (code == kCodePause) {
            if (getState() == kStarted) {
                stop();
                if (mGraph != nullptr) mGraph->stop();
            }
            updateVolumeFadeMode(kVoiceFadeNone);
        }
        return AVBlockVoice::write(buffer);
    }
    if (buffer->bufType() == kBufferAudio && getState() == kStarted) return writeBlock(buffer);
    return AVBlockVoice::write(buffer);
}

// Tries the free list without waiting, then waits for what is left of the time. Before each wait
// it gives up if the list is closed, the lazy hold is set or the voice is no longer started.
AVBLOCK* AGVoice::takeFreeBlock(int64_t waitMs) {
    const int64_t deadline = utils::AVTime::getSystemTime() + std::max<int64_t>(waitMs, 1);
    for (;;) {
        if (AVBLOCK* block = mFreeBlocks.pop_l(utils::kAVListNoWait)) return block;
        if (mFreeBlocks.isClosed() || mLazyHold.load(std::memory_order_acquire) != 0 || getState() != kStarted) {
            return nullptr;
        }
        const int64_t left = deadline - utils::AVTime::getSystemTime();
        if (left <= 0) return nullptr;
        // kAVListNoWait is a marker value for pop_l, so a real waiting time is kept at least one
        // below it.
        const int wait = static_cast<int>(std::min<int64_t>(left, utils::kAVListNoWait - 1));
        if (AVBLOCK* block = mFreeBlocks.pop_l(wait)) return block;
    }
}

int AGVoice::writeBlock(AVBuffer* buffer) {
    AVBLOCK* block = takeFreeBlock(1000);
    ++mWriteCount;
    if (block != nullptr) {
        // A block that could not be filled goes back to the free list; otherwise the voice would
        // have one block less from then on.
        if (!fillBlock(block, buffer, false, false)) freeBlock(block);
        return 0;
    }
    // Running out of time counts as an error only while the voice should be playing. If a hold or
    // a stop ended the wait, the result is 0 and the buffer is dropped without a warning.
    if (mLazyHold.load(std::memory_order_acquire) == 0 && getState() == kStarted) {
        AG_LOG(AV_LOG_LEVEL_WARN, "au[bc%lld,pts:%lld]", static_cast<long long>(mWriteCount),
               static_cast<long long>(buffer->getInt64Value(kKeyPts, 0)));
        return -1;
    }
    return 0;
}

// The callback sits on the converter's input, so the list is to be filled in the format that open
// describes as `in`, not in the 16-bit output format.
int AGVoice::render(at::AudioBufferList* list, at::UInt32 frames) { return pullBlocks(list, frames, nullptr); }

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
