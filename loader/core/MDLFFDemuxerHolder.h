#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The host's demuxer as the loader uses it to read a fragmented resource's
// index, and the process-wide holder of the host's demuxer handle and of the
// precise-preload settings.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// One fragment of the index: its byte offset in the resource and its start time.
struct FFDemuxerFragmentEntry {
    int64_t offset;
    int64_t timeMs;
};

// Reads `size` bytes at `offset` of the header for the demuxer: the bytes
// read, 0 at the end, or a negative error.
using FFDemuxerReadFunc = int (*)(void* user, int64_t offset, uint8_t* buffer, int size);

// A demuxer instance, made by the host's handle. The loader relies only on
// these calls; what the demuxer parses is the host's business.
class FFDemuxerAdapter {
public:
    static constexpr int kOptionPreciseProbe = 42011; // set to 1 before every open
    static constexpr int kOptionTimeoutMs = 42012;    // set to the demuxer timeout

    virtual ~FFDemuxerAdapter();
    // 0 on success.
    virtual int open() = 0;
    virtual void close() = 0;
    virtual void setSource(const char* path) = 0;
    virtual void setIntOption(int key, int value) = 0;
    // Points `entries` at `count` entries owned by the adapter (or leaves it
    // null); streamType 0 video, 1 audio.
    virtual void getFragmentInfo(FFDemuxerFragmentEntry** entries, int* count, int streamType) = 0;
    virtual void freeFragmentInfo(FFDemuxerFragmentEntry** entries) = 0;
    virtual void setReadCallback(void* user, FFDemuxerReadFunc read, int64_t size) = 0;
};

// The host's demuxer handle: it makes and takes back adapters.
class FFDemuxerHandle {
public:
    virtual ~FFDemuxerHandle();
    // Null on failure.
    virtual FFDemuxerAdapter* createAdapter() = 0;
    virtual void releaseAdapter(FFDemuxerAdapter* adapter) = 0;
};

// The holder of the host's demuxer handle and the precise-preload settings.
// One per process, made on first use and never destroyed. The settings are
// single words read without a lock; they are meant to be set at start.
class MDLFFDemuxerHolder {
public:
    static constexpr int kVersion = 2;

    static MDLFFDemuxerHolder* getInstance();

    int getVersion() const { return kVersion; }
    // The address of an FFDemuxerHandle the host keeps alive; 0 clears it.
    void setDemuxerHandle(uint64_t handle) { mHandle.store(handle, std::memory_order_relaxed); }
    // False for an empty text or one that is not a JSON object; otherwise
    // every known member that is an integer replaces its setting.
    bool parseConfig(const std::string& json);

    bool isPrecisePreloadEnable() const { return mEnable.load(std::memory_order_relaxed); }
    int32_t getReadDataType() const { return mReadDataType.load(std::memory_order_relaxed); }
    // The DASH value for requestType 0, the MP4 value otherwise.
    int32_t getRedundancySize(int requestType) const;
    int32_t getForwardSize(int requestType) const;
    int32_t getDashAudioFragmentForwardSize() const { return mDashAudioForward.load(std::memory_order_relaxed); }
    int32_t getDemuxerTimeout() const { return mTimeoutMs.load(std::memory_order_relaxed); }

    // The byte offset for a time: the start of its fragment (isStart, or a
    // time on a fragment boundary) or its end. False without a handle or
    // adapter, when the adapter does not open, or the time is not inside the index.
    bool getOffsetFromLocalFile(const std::string& path, int streamType, int64_t timeMs, bool isStart,
                                int64_t& offset);
    bool getOffsetFromMemoryData(void* user, FFDemuxerReadFunc read, int64_t size, int streamType, int64_t timeMs,
                                 bool isStart, int64_t& offset);
    // The start offset of the fragment holding the time, on a local file.
    bool getRawOffset(const std::string& path, int streamType, int64_t timeMs, int64_t& offset);

    // The fragment search on an index; public for its own tests.
    bool searchFragment(const FFDemuxerFragmentEntry* entries, int count, int streamType, int64_t timeMs,
                        bool isStart, int64_t& offset) const;
    // Back to the defaults (tests).
    void resetForTesting();

private:
    MDLFFDemuxerHolder() = default;
    ~MDLFFDemuxerHolder() = delete;

    // Opens an adapter on the source and runs the search; closes and gives it back.
    bool findOffset(const char* path, void* user, FFDemuxerReadFunc read, int64_t size, int streamType,
                    int64_t timeMs, bool isStart, bool raw, int64_t& offset);

    std::atomic<uint64_t> mHandle{0};
    std::atomic<bool> mEnable{false};
    std::atomic<int32_t> mMp4Redundant{0};
    std::atomic<int32_t> mMp4Forward{5000};
    std::atomic<int32_t> mDashRedundant{0};
    std::atomic<int32_t> mDashForward{0};
    std::atomic<int32_t> mDashAudioForward{0};
    std::atomic<int32_t> mTimeoutMs{5000};
    std::atomic<int32_t> mReadDataType{0};
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
