#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/zvm/AVSource.h"
#include "platform/audiotoolbox/AUGraph.h"
#include "player/audio/AVVoice.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// An AUGraph of a format converter, fed by a render callback that pulls the
// parent voice's blocks, connected to the default output unit. The converter
// turns the voice's PCM into 16-bit integers of the same rate and channels.
//
// The parent (addSource) is the voice it plays; a graph kept by the pool has
// none. Keys: 771 pooled (the input callback is removed when it stops), 1015
// the maximum frames per slice (4096 at first).
//
// Threads: the voice's thread builds, starts, stops and closes it; the output
// unit's thread runs renderCallback. Stopping returns once the callback in
// progress has returned. Ownership: plain (new / delete), by the voice or the pool.
class AVAudioGraph : public AVSource {
public:
    using ASBD = zvplatform::audiotoolbox::AudioStreamBasicDescription;

    AVAudioGraph();
    // Uninitialises, closes and disposes a remaining graph.
    ~AVAudioGraph() override;

    int setIntValue(int key, int value) override;
    int getIntValue(int key, int defaultValue) const override;
    void close() override { close(true); }
    // Stops a running graph; with dispose also uninitialises, closes and
    // disposes it.
    void close(bool dispose);
    // 0 without an output unit or when running already; -1 when it does not start.
    int start() override;
    void stop() override;
    void setVolume(float left, float right);
    bool isAudioGraphInitialized() const;
    bool isAudioGraphRunning() const;
    bool isAudioGraphOpen() const;
    // Installs renderCallback on the converter's input: 0, or -1.
    int initRenderCallback();
    // False only when the built graph's converter has exactly these formats.
    bool isDataFormatUpdateNeeded(const ASBD& in, const ASBD& out) const;
    // Builds the graph anew for the formats: 0, or -1 (the graph disposed).
    int updateDataFormat(const ASBD& in, const ASBD& out);

    static zvplatform::audiotoolbox::OSStatus renderCallback(
        void* refCon, zvplatform::audiotoolbox::AudioUnitRenderActionFlags* flags,
        const zvplatform::audiotoolbox::AudioTimeStamp* stamp, zvplatform::audiotoolbox::UInt32 bus,
        zvplatform::audiotoolbox::UInt32 frames, zvplatform::audiotoolbox::AudioBufferList* list);

    // Successful builds of this graph (tests).
    int builds() const { return mBuilds; }

private:
    zvplatform::audiotoolbox::AUGraph mAUGraph = nullptr;
    zvplatform::audiotoolbox::AudioUnit mOutputUnit = nullptr;
    zvplatform::audiotoolbox::AudioUnit mConverterUnit = nullptr;
    std::atomic<int32_t> mGraphRunning{0};
    uint32_t mMaxFramesPerSlice = 4096;
    int32_t mConverterNode = -1;
    bool mPooled = false;
    int mBuilds = 0;
};

// The process-wide stock of built graphs that the audio-graph voices share
// (parent key 771). A graph given back is stopped and still initialised. One
// mutex serialises every change and search.
class AudioGraphPool {
public:
    using ASBD = AVAudioGraph::ASBD;
    static constexpr size_t kMaxGraphs = 3;

    static AudioGraphPool& sharedPool();

    AudioGraphPool();
    ~AudioGraphPool();
    AudioGraphPool(const AudioGraphPool&) = delete;
    AudioGraphPool& operator=(const AudioGraphPool&) = delete;

    // A pooled graph with these formats; else, with more than two pooled, the
    // oldest (to be rebuilt); else a new graph. The caller owns it.
    AVAudioGraph* getAudioGraphWithInputDataFormat(const ASBD& in, const ASBD& out);
    // Keeps the graph (without parent), closing and deleting the oldest when
    // three are kept already; when terminal the graph is deleted instead.
    void pushbackAudioGraph(AVAudioGraph* graph);
    void clearPool();
    void willTerminal();
    void close();
    size_t size() const;

private:
    std::deque<AVAudioGraph*> takeAll();

    mutable std::mutex mMutex;
    bool mTerminal = false;
    std::deque<AVAudioGraph*> mGraphs;
};

// Voice 308: a block voice played through an AVAudioGraph (a new one, or one
// of the pool's when the parent's key 771 is set). Blocks: 10, or with the
// parent's key 58 the 240 ms rule; at 48 kHz the graph pulls at most 4460
// frames per slice. A PCM write waits at most 1000 ms for a free block.
class AGVoice : public AVBlockVoice {
public:
    explicit AGVoice(AVSource* parent);
    // Closes the voice when it still holds its graph.
    ~AGVoice() override;

    // 129: 0 when no block is queued, else -1.
    int getIntValue(int key, int defaultValue) const override;
    int open() override;
    void close() override;
    int start() override;
    void stop() override;
    // Controls 4 (start) and 3 (stop), then the block voice's; PCM while
    // started: 0, or -1 when no block came free within 1000 ms.
    int write(AVBuffer* buffer) override;
    void setVolume(float left, float right) override;
    int statusReset() override;
    void setupVoiceSampleParameters() override;

    // The pull of the graph's render callback.
    int render(zvplatform::audiotoolbox::AudioBufferList* list, zvplatform::audiotoolbox::UInt32 frames);
    AVAudioGraph* graph() const { return mGraph; }
    bool fromPool() const { return mFromPool; }

protected:
    int writeBlock(AVBuffer* buffer);

private:
    AVBLOCK* takeFreeBlock(int64_t waitMs);

    AVAudioGraph* mGraph = nullptr;
    bool mFromPool = false;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
