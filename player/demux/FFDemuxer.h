#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <json/json.h>

#include "core/utils/AVSleep.h"
#include "core/yqbkit/Lock.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/FFioCallback.h"
#include "player/demux/AVDemuxer.h"

struct AVDictionary;
struct AVFormatContext;
struct AVInputFormat;
struct AVIOContext;
struct AVPacket;
struct AVStream;

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The demuxer over FFmpeg. The reader stage (its parent) makes one per
// opening, sets the URL (151) and the retry switch (25151), calls open(), then
// start(), reads, and finally stop() and close().
//
// open() builds the option dictionary from the player's settings, chooses the
// input format (format type, parent key 243), opens the URL with up to four
// attempts while the retry switch allows (waits of max(time-out, 3 s) / 3
// between them), checks the opened input against the expected content
// (FFCheckInfo), probes the stream information and describes the chosen
// video and audio streams as stream parameters.
//
// Threads: open, start, stop and close run on the reader stage's threads;
// stop may run while open or a read blocks on another thread. The format
// context pointer is read and written only under mContextLock (write side to
// install or close it and in stop; read side everywhere else). stop() sets
// the state before it takes the write lock, so an FFmpeg call blocked under
// the read lock is interrupted (interrupt_cb) and releases it. The wake-up
// pipe's ends are created, written and closed under mWakeLock.
//
// Ownership: the demuxer is counted (AVSource); it owns its format context,
// its stream parameters (given back at destruction), the packet buffers its
// pools hold and a custom I/O context handed in by setAVIOContextPtr.
class FFDemuxer : public AVDemuxer, public FFioCallback, public virtual AVRecycle {
public:
    // Player errors of an open.
    static constexpr int kErrorNoStream = -499971;
    static constexpr int kErrorHijackVid = -499972;
    static constexpr int kErrorHijackType = -499970;

    FFDemuxer(int ownerId, AVSource* parent);
    ~FFDemuxer() override;

    // AVSource
    int open() override;
    void close() override;
    int start() override;
    void stop() override;

    // AVDemuxer
    int getStackSize(int key, int defaultValue) const override;
    int getStackBufferBlockStatus(int key, int defaultValue) const override;
    int switchStream(int key, int index) override;
    int clearAudioPkt(int key, int64_t time) override;
    int changeReadPts(int key, int64_t time) override;
    int getStreamTypeByIndex(int key, int index) const override;
    int asyncOpenRepresentation(const void* data, unsigned long size) override;
    int asyncSwitchStream(const void* data, unsigned long size) override;
    int setDownloadThreadPriority(int key, int priority) override;

    // AVRecycle: a packet buffer goes back to the pool of its slot (deleted
    // when that pool is full or the slot is not 0-2); anything else is
    // deleted. -1 for null.
    int recycle(AVBuffer* buffer) override;

    // FFioCallback
    int saveIpCallBack(const char* ip, int index) override;
    int socketLogCallback(int type, int flag) override;
    int networkIOReadCallback(int type, int bytes) override;
    int networkInfoCallBack(int type, int64_t value, const char* text) override;

    // Format choice.
    int setFormatType(const AVInputFormat* probed);
    const AVInputFormat* format_probe(int type) const;

    // One open of the input with the substitution check.
    int openContext(AVFormatContext** ctx, const AVInputFormat* fmt, AVDictionary** options);
    // FFmpeg's interrupt callback (opaque: the demuxer): 1 interrupts.
    static int interrupt_cb(void* opaque);
    bool abortRequest() const;
    // Whether an error ends the open at once.
    bool checkErrorCode(int error) const;
    bool checkErrorCode2(int error) const;
    int closeContext();

    // The option vocabulary. setOptions() returns a new dictionary the
    // caller frees; setThirdPartyOptions() merges and releases the host's
    // dictionary of pointer key 568.
    AVDictionary* setOptions();
    int setThirdPartyOptions(AVDictionary* dict);
    static std::string insertHeaderExtraInfo(const char* headers, std::string key, std::string value);

    // Stream discovery (the caller holds the read side of mContextLock).
    int initMediaInfo();
    int findStream(int& index, int mediaType, AVStream*& stream);
    int initStream(StreamParameter* parameter, AVStream* stream);
    Json::Value fillStreamInfo(const StreamParameter* parameter) const;
    void getStreamTrackInfo();
    // The media-track array of the first program that announces tracks, as
    // compact JSON; empty when there is none.
    static std::string trackInfoOf(const AVFormatContext* ctx);
    // mTrackInfo, or null when empty; owned by the demuxer.
    const char* getStreamTrackInfo(void* unused, int unusedSize) const;

    // Reports to the player holder (pointer key 909 of the parent).
    void sendEvent(int type, long a, long b, void* p, const char* text);
    void sendParameter(int key, int value, const char* name, float f);

    // The record handed to the FFmpeg layer as "aptr"/"zv_opaque".
    void* getAppEnvPtr();
    // Takes over an I/O context to read from (freed with its buffer by closeContext).
    void setAVIOContextPtr(AVIOContext* pb);

    // Facts found by open, for the reader stage.
    int formatType() const { return mFormatType; }
    int durationMs() const { return mDurationMs; }
    bool segmentProtocol() const { return mSegmentProtocol; }
    const std::string& formatName() const { return mFormatName; }
    int streamIndex(int slot) const { return slot >= 0 && slot < kSlotCount ? mStreamIndex[slot] : -1; }
    // The discard level (AVDiscard) of a stream of the open input; -1 without one.
    int streamDiscard(int index) const;
    // The stream parameter of a slot (0 video, 1 audio), or null; owned by the demuxer.
    StreamParameter* parameter(int slot) const { return slot >= 0 && slot < 2 ? mParameters[slot] : nullptr; }

private:
    int parentInt(int key, int defaultValue) const { return AVSource::getIntValue(key, defaultValue); }
    int64_t parentInt64(int key, int64_t defaultValue) const;
    std::string parentString(int key) const;
    int config(int key, int defaultValue) const { return mConfig ? mConfig->getIntValue(key, defaultValue) : defaultValue; }
    int parentState() const;
    bool bothStarted() const;

    int runAttempts(int timeoutUs, int allowance499494, bool& skipProbe);
    int failOpen(int error);
    void deleteParameters();
    int probeStreamInfo();
    void logOpenStatistics();

    void configurePools();
    void startPool(int slot, int capacity);
    void stopPools();
    void clearPools();

    void openWakePipe();
    void closeWakePipe();
    void writeWakePipe();

    AVFormatContext* mContext = nullptr; // guarded by mContextLock
    IoOpaque* mAppEnv = nullptr;         // owned: the log context's wrapper and this demuxer's callbacks
    mutable yqbkit::SharedMutex mContextLock;
    AVPacket* mPacket;
    utils::AVSleep mSleep;
    AVStream* mStreams[kSlotCount] = {nullptr, nullptr, nullptr};
    StreamParameter* mParameters[2] = {nullptr, nullptr}; // video, audio
    int mAudioSwitchIndex = -1;
    int mStreamIndex[kSlotCount] = {-1, -1, -1};
    yqbkit::Mutex mWakeLock;
    int mWakeFds[2] = {-1, -1};                     // guarded by mWakeLock
    std::atomic<int> mOpenTimeoutMs{5000};
    std::atomic<int64_t> mAttemptStart{0};          // monotonic ms; 0 outside an attempt
    bool mReopening = false;
    int mLifeId = 0;
    int64_t mOpenTime = 0;      // wall-clock ms
    int64_t mFindInfoTime = 0;  // wall-clock ms
    bool mSegmentProtocol = false;
    std::atomic<bool> mQashFormatFlag{false};
    int64_t mMaxPosGap = 0;
    std::string mFormatName;
    int64_t mMdatPos = 0;
    std::atomic<bool> mInterruptIO{false};
    bool mInterruptIOEnabled = false;
    bool mInterruptIOConfig = false;
    bool mDisablePosGap = false;
    int64_t mMoovPos = 0;
    int mLiveHlsWithVideo = 0;
    int64_t mFirstOpenStart = -1; // wall-clock ms
    bool mEof = false;
    std::string mTrackInfo;
    int mPreloadGearEnabled = 0;
    std::atomic<int> mFormatType{0}; // also read by stop() on another thread
    int mAudioSeekInaccurate = 0;
    int mEnableVC2HEAACV2SampleNumberAdapter = 1;
    AVIOContext* mCustomIO = nullptr; // owned
    std::atomic<bool> mNoWakePipe{false};
    // The HTTP error of the last failed attempt (-1 none): stock FFmpeg does
    // not record it in the player's key 191, which checkErrorCode2 consults.
    int mAttemptHttpError = -1;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
