#pragma once

#include <atomic>
#include <cstdint>

#include "core/utils/AVStack.h"
#include "core/utils/AVStack2.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVSource.h"
#include "player/demux/FFPktBuffer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The demuxer module of the reader stage: turns a URL into compressed packets.
// A module of features value 10 that owns the URL, three per-slot pools of
// packet buffers (slot 0 video, 1 audio, 2 subtitle) and the integer keys
// through which the reader stage (its parent) drives it.
//
// Keys of its own: setValue 151 (URL bytes; size 0 leaves none and answers
// -1), 580/581 (asynchronous representation open/switch), setIntValue 933
// (audio stream switch), 1201 (download thread priority), 25151 (retry
// switch), setInt64Value 111/112 (read time / clear audio packets), setRefDyn
// 179 (configuration), getIntValue 2 (stream type by index), 156 (free packet
// buffers of a slot), 261 (a taker waits on an empty pool: 0), 549 (last
// substitution-check result). Every other key goes to AVSource.
//
// The configuration (179) and metrics (180) are taken from the parent once,
// at construction. Threads: the URL and retry switch are set before open on
// the reader stage's thread; the pools lock themselves.
class AVDemuxer : public AVSource {
public:
    static constexpr int kFeatures = 10;
    static constexpr int kSlotCount = 3;

    AVDemuxer(int sourceId, int ownerId, AVSource* parent);
    ~AVDemuxer() override;

    int setValue(int key, const void* data, unsigned long size) override;
    int setIntValue(int key, int value) override;
    int setInt64Value(int key, unsigned long long value) override;
    int setRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) override;
    int getIntValue(int key, int defaultValue) const override;

    virtual int getStackSize(int key, int defaultValue) const = 0;
    virtual int getStackBufferBlockStatus(int key, int defaultValue) const = 0;
    virtual int switchStream(int key, int index) = 0;
    virtual int clearAudioPkt(int key, int64_t time) = 0;
    virtual int changeReadPts(int key, int64_t time) = 0;
    virtual int getStreamTypeByIndex(int key, int index) const = 0;
    virtual int asyncOpenRepresentation(const void* data, unsigned long size) = 0;
    virtual int asyncSwitchStream(const void* data, unsigned long size) = 0;
    virtual int setDownloadThreadPriority(int key, int priority) = 0;

    const char* url() const { return mUrl; }

protected:
    std::atomic<bool> mEnableStack2{false}; // set by open, read by recycling threads
    // Simple pools (FFPktBuffers as AVBuffer pointers); built closed.
    utils::AVStack<AVBuffer*> mStacks[kSlotCount];
    // Chunked pools; built closed.
    utils::AVStack2<FFPktBuffer> mStacks2[kSlotCount];
    int mMediaSlot[kSlotCount] = {0, 1, 2};
    char* mUrl = nullptr; // owned
    int mRetryEnabled = 0;
    int mDurationMs = 0;
    int mHijackCode = -1;
    yqbkit::RefPtr<AVConfig> mConfig;
    yqbkit::RefPtr<AVMetrics> mMetrics;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
