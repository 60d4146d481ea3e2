#pragma once

#include <atomic>
#include <cstdint>

#include "core/zvm/AVParameter.h"
#include "core/zvm/Strong.h"

namespace com {
namespace xq {
namespace zvm {

// The formater's media description, handed out as its pointer value 1044,
// and the per-slot cache figures of its reader. Slots: 0 video, 1 audio, 2
// third stream.
//
// Owned by the formater. The stream records, media types and metadata are
// written while the reader opens, before any decoder exists; the other
// figures are written by the reader thread and read (some also written) by
// decoder and player threads, so each is an atomic word. Readers outside the
// formater only look at it.
//
// Copies: the copy constructor copies the duration, the stream count, the
// media types, the presence flags, the six per-slot packet and second
// figures (mSecondOfFrames to mMaxBuffers), mPlayedSize, mCachedDuration,
// mCachedBytes, mLastPos, mTotalDuration, mLastDts, mSegmented and a fresh
// copy of the metadata, and holds a copy (clone) of each stream record; every
// other field starts at zero. Assignment copies the same fields and also
// mOnePercentSize, mFileSize, mReportedPosition and mLoadPosition; the fields
// it does not copy keep their values.
struct AVFmtParameter {
    static constexpr int kSlots = 3;
    static constexpr int64_t kNoTime = INT64_MIN;

    AVFmtParameter();
    AVFmtParameter(const AVFmtParameter& other);
    AVFmtParameter& operator=(const AVFmtParameter& other);
    // Frees the metadata copy and releases the stream records.
    ~AVFmtParameter();

    // Replaces the metadata by a copy of text (null: none).
    void setMetaData(const char* text);

    std::atomic<int32_t> mDuration{0};    // ms (the demuxer's key 105)
    std::atomic<int32_t> mStreamCount{0}; // streams opened
    Strong<StreamParameter> mStreams[kSlots];
    int32_t mMediaType[kSlots] = {0, 1, 2};
    std::atomic<uint8_t> mHasStream[kSlots] = {};     // slot opened
    std::atomic<uint8_t> mStreamEnding[kSlots] = {};  // the queued duration reached the stream's end
    std::atomic<int32_t> mStreamFrames[kSlots] = {};  // frame count (1: a single picture)
    std::atomic<int32_t> mSecondOfFrames[kSlots] = {}; // packets per second
    std::atomic<int32_t> mMinBuffers[kSlots] = {};
    std::atomic<int32_t> mFullBuffers[kSlots] = {};     // packets that count as a full buffer
    std::atomic<int32_t> mFullCacheSeconds[kSlots];     // 2
    std::atomic<int32_t> mMaxCacheSeconds[kSlots];      // 30: cache ceiling in seconds
    std::atomic<int32_t> mMaxBuffers[kSlots] = {};      // queue capacity in packets
    char* mMetaData = nullptr;                          // owned: container metadata text
    std::atomic<int64_t> mLoadedSize{0};                // bytes queued in this pass
    std::atomic<int64_t> mTotalLoadedSize{0};           // bytes queued since start
    std::atomic<int64_t> mPlayedSize[kSlots] = {};      // bytes handed to decoders
    std::atomic<int64_t> mOnePercentSize{0};            // mFileSize / 100
    std::atomic<int64_t> mFileSize{0};                  // bytes (the demuxer's key 254)
    std::atomic<int64_t> mReportedPosition{0};          // byte position of the last reported percent
    std::atomic<int64_t> mLoadPosition{0};              // the demuxer's byte position (key 162)
    std::atomic<int64_t> mFirstPacketTimes[kSlots] = {}; // time of day of each slot's first queued packet
    int64_t mLastDts[kSlots] = {kNoTime, kNoTime, kNoTime}; // dts of the last queued packet (reader thread)
    std::atomic<int64_t> mCachedDuration[kSlots] = {};  // ms of queued packets
    std::atomic<int64_t> mCachedBytes[kSlots] = {};     // bytes of queued packets
    std::atomic<int64_t> mLastPos[kSlots] = {};         // byte position of the last queued packet
    std::atomic<int64_t> mTotalDuration[kSlots] = {};   // ms queued since the last stop
    std::atomic<uint8_t> mSegmented{0};                 // segmented input (the demuxer's key 106)
    std::atomic<int64_t> mBitrate{0};                   // the demuxer's key 161

private:
    void copyCommon(const AVFmtParameter& other);
};

} // namespace zvm
} // namespace xq
} // namespace com
