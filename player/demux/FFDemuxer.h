#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "core/utils/AVSleep.h"
#include "core/yqbkit/Lock.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/FFioCallback.h"
#include "core/zvm/Light.h"
#include "player/demux/AVDemuxer.h"
#include "player/demux/AVStreamContext.h"
#include "player/formats/qash/FmtContext.h"

struct AVDictionary;
struct AVFormatContext;
struct AVInputFormat;
struct AVIOContext;
struct AVPacket;
struct AVStream;

namespace zvplatform {
namespace ffext {
struct ZvFragmentInfo;
} // namespace ffext
} // namespace zvplatform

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
// Reading: read() hands out one packet at a time in an FFPktBuffer taken from
// the pool of its slot (0 video, 1 audio), with times and durations in
// milliseconds; the packet is swapped into the buffer, never copied. The
// buffer comes back through recycle() when its consumer gives it back. A
// pool's capacity bounds how far reading runs ahead of the consumers: a read
// waits for a free buffer unless parent key 25250 lets the pool grow. With
// several audio tracks (parent key 42017 when start() runs) every audio
// stream has an AVStreamContext holding copies of its packets, and the
// packets of the current track are handed out from there, so that a switch
// of track continues from the last time handed out.
//
// Control buffers (write) seek, switch representations, resize the pools,
// interrupt the input's I/O, set radio mode, continue a ranged read or close
// the input. Queries answer the integer keys of the value tables below.
//
// Threads: read() runs on the reader stage's reader thread, write() on the
// reader stage's thread, recycle() on any thread, queries on the player's
// threads; they take the context's bit rate and metadata from copies the
// reading and opening threads keep (mContextFactsLock, a leaf), since a
// demuxer may rewrite its metadata while it reads. A read never waits for a
// buffer while it holds mContextLock. The interrupt flags are atomics read
// by interrupt_cb without a lock. The audio stream contexts are built at
// start and destroyed at close; the list is guarded by mAudioCtxLock, and no
// context lock is held while a read waits for a buffer.
//
// Ownership: the demuxer is counted (AVSource); it owns its format context,
// its stream parameters (given back at destruction), the packet buffers its
// pools hold, a pending deferred seek and a custom I/O context handed in by
// setAVIOContextPtr. Every buffer handed out holds a reference to the
// demuxer until it comes back.
class FFDemuxer : public AVDemuxer, public FFioCallback, public virtual AVRecycle {
public:
    // Player errors of an open.
    static constexpr int kErrorNoStream = -499971;
    static constexpr int kErrorHijackVid = -499972;
    static constexpr int kErrorHijackType = -499970;

    // read() results besides 0 and the negative errors.
    static constexpr int kReadAgain = 4;
    static constexpr int kReadRenewed = 18;
    static constexpr int kEndOfInput = 0xfffffff;

    // A text that queries hand out without a copy (keys 521, 552): a text it
    // replaces stays until the demuxer goes, so that a caller still holding
    // it reads it whole; a text equal to one kept takes that copy, so as many
    // copies are kept as there were distinct texts.
    class KeptText {
    public:
        void set(const std::string& text);
        const char* get() const { return mCurrent.load(std::memory_order_acquire); } // null when empty
        size_t keptCount() const;

    private:
        std::atomic<const char*> mCurrent{nullptr};
        mutable yqbkit::Mutex mLock; // guards mTexts
        std::vector<std::unique_ptr<char[]>> mTexts;
    };

    // Presentation time (ms) to byte position, oldest first, in one array
    // that keeps its capacity: the read path inserts and removes entries
    // without allocating once it has grown.
    class PositionMap {
    public:
        struct Entry {
            int64_t time;
            int64_t pos;
        };
        bool empty() const { return mEntries.empty(); }
        size_t size() const { return mEntries.size(); }
        const Entry& operator[](size_t i) const { return mEntries[i]; }
        void clear() { mEntries.clear(); }
        // Inserts in time order; false (nothing changed) when the time is there.
        bool insert(int64_t time, int64_t pos);
        // Removes the n oldest entries.
        void eraseFront(size_t n);

    private:
        std::vector<Entry> mEntries;
    };

    FFDemuxer(int ownerId, AVSource* parent);
    ~FFDemuxer() override;

    // AVSource
    int open() override;
    void close() override;
    int start() override;
    void stop() override;
    using AVSource::read;
    // A packet into buffer (which must be null on entry): 0, kReadAgain
    // (nothing now), kReadRenewed (a packet after its stream's parameter was
    // renewed), kEndOfInput, -1 (no context or no free buffer) or a negative
    // player error. A non-null buffer asks for a stream parameter instead: a
    // control buffer of code 14 gets a copy of the video (key 2 = 0) or audio
    // (key 2 = 1) parameter (0; -1 when there is none); anything else 0.
    int read(AVBuffer*& buffer, int timeout) override;
    // A control buffer (the caller keeps it): 0 when handled, else -1.
    int write(AVBuffer* control) override;

    // Value queries (keys of the tables in the source); other keys go to
    // AVDemuxer and up the parent chain.
    int getValue(int key, void* out, unsigned long size) const override;
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    long getPtrValue(int key) const override;
    int getStrong(int key, Strong<BaseRef>& out) const override;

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
    // Adds the QUIC/HTTPX transport options (URLs that ask for that
    // transport) to dict and returns it; never fails.
    AVDictionary* setQuicOptions(AVDictionary* dict);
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

    // Packet reading.
    int readFFPacket(AVBuffer*& buffer);
    int readFrame(AVFormatContext* ctx, AVPacket* packet);
    // The slot of a packet and its times in milliseconds: 0, kReadRenewed
    // (the frame rate changed) or -1 (a packet that is not delivered). The
    // caller holds the read side of mContextLock.
    int getPacketInfo(AVStream* stream, AVPacket* packet, int& slot);
    // An empty buffer of a slot's pool (may wait, see the class comment).
    AVBuffer* popBufferFromStack(int slot);
    // Pool sizing, for the demuxer's pools and the audio stream contexts'.
    static void initStack(utils::AVStack<AVBuffer*>& stack, int capacity);
    static void initStack2(utils::AVStack2<FFPktBuffer>& stack, int capacity);
    static void expandStackCapacity(utils::AVStack<AVBuffer*>& stack, int capacity);
    static void changeStack2Capacity(utils::AVStack2<FFPktBuffer>& stack, int capacity);
    void expandAudioStreamStackCapacity(int capacity);

    // Several audio tracks.
    void initAudioStreamCtx(int capacity);
    void stopAudioStreamCtx(bool destroy);
    int readBufferFromCtxQueue(AVBuffer*& buffer);
    int enqueueBufferToCtxQueue(AVBuffer* buffer);
    // A new copy of the current audio track's parameter (code 14), or null.
    AVBuffer* getSelectStreamParam();
    // The context of an audio stream index, or null.
    Light<AVStreamContext> audioStreamContext(int index) const;
    size_t audioStreamContextCount() const;

    // Seeking. seek() takes milliseconds and returns 0 or a negative FFmpeg
    // error; the calibrated times are microseconds.
    int seek(int64_t time, int64_t replay, int64_t unused = 0);
    int64_t getCalibrationSeekTimeOriginal(int64_t time) const;
    int64_t getCalibrationSeekTime(int64_t startTimeUs, int64_t time) const;
    // avformat_seek_file; where FFmpeg seeks by its timestamp search (MPEG-TS
    // and -PS), which lands on any picture, the input is then set at the
    // last video key frame at or before `time` (µs), or at its start when
    // there is none. The caller holds mContextLock.
    int seekFile(int64_t minimum, int64_t time, int64_t maximum, int flags);
    // What reading from the context's position found: the byte position of
    // the last video key frame whose pts is at or before `time` (-1: none),
    // whether it was the first video packet read, the first video packet's
    // dts (INT64_MIN: none) and the read error that ended the scan (0 when
    // a video dts after `limit` ended it). Times in the stream's time base.
    struct KeyFrameScan {
        int64_t keyPos = -1;
        bool keyFirst = false;
        int64_t firstDts = INT64_MIN;
        int error = 0;
    };
    KeyFrameScan scanKeyFrame(int videoIndex, int64_t time, int64_t limit);
    // The time (ms) to seek to so that decoding starts at a key frame near
    // `time`, or -1.
    int64_t getIncAccurateTime(int64_t time) const;
    int64_t getMp4IncAccurateTime(AVFormatContext* ctx, int64_t time, int flags) const;
    // Representation switch; a negative time switches without seeking.
    int switchStream(int bitrate, int id, int media, int64_t time);
    // `value` carries 64-bit keys 113 (time), 933 (representation) and 108 (bitrate).
    int switchStreamBySegment(const AVValue* value) const;

    // Bookkeeping of the read path.
    void updatePosGap(int slot, int64_t time, int64_t pos);
    void calcPosGap(PositionMap& positions, int64_t time, int64_t pos);
    void calculatePreloadGear(const AVStream* stream, const AVPacket* packet);
    void calculatePreloadGearCount();
    // A new text (free it with delete[]), or null when no gear was reached.
    char* getPreloadGearInfo() const;
    int64_t getPlayerReqeustOffset(int64_t value) const;
    int64_t getMetaDataInt64Value(int which, int64_t defaultValue) const;
    int64_t getSocketInt64Value(int which, int64_t defaultValue) const;
    // The fragment records of the first stream of a media type, their
    // timestamps in milliseconds; the caller frees *records with av_free.
    int getFragmentInfo(zvplatform::ffext::ZvFragmentInfo** records, int* count, int mediaType) const;

    // Facts found by open, for the reader stage.
    int formatType() const { return mFormatType; }
    int durationMs() const { return mDurationMs; }
    bool segmentProtocol() const { return mSegmentProtocol; }
    const std::string& formatName() const { return mFormatName; }
    int streamIndex(int slot) const { return slot >= 0 && slot < kSlotCount ? mStreamIndex[slot].load() : -1; }
    // The discard level (AVDiscard) of a stream of the open input; -1 without one.
    int streamDiscard(int index) const;
    // The stream parameter of a slot (0 video, 1 audio), or null; owned by the demuxer.
    StreamParameter* parameter(int slot) const { return slot >= 0 && slot < 2 ? mParameters[slot] : nullptr; }

private:
    // Holds back the reports to the player holder that this demuxer makes on
    // this thread while it lives, and sends them when it goes: declared ahead
    // of a context lock, it keeps the host's code out of the locked region.
    class ReportDeferral {
    public:
        explicit ReportDeferral(FFDemuxer& demuxer);
        ~ReportDeferral();
        ReportDeferral(const ReportDeferral&) = delete;
        ReportDeferral& operator=(const ReportDeferral&) = delete;

    private:
        friend class FFDemuxer;
        struct Report {
            int key;
            int value;
            const char* name; // a literal
            float f;
        };
        FFDemuxer& mDemuxer;
        ReportDeferral* mOuter;
        std::vector<Report> mReports;
    };
    static thread_local ReportDeferral* sDeferral;
    void deliverParameter(int key, int value, const char* name, float f);

    int parentInt(int key, int defaultValue) const { return AVSource::getIntValue(key, defaultValue); }
    int64_t parentInt64(int key, int64_t defaultValue) const;
    std::string parentString(int key) const;
    int config(int key, int defaultValue) const { return mConfig ? mConfig->getIntValue(key, defaultValue) : defaultValue; }
    int parentState() const;
    bool bothStarted() const;

    int runAttempts(int timeoutUs, int allowance499494, bool& skipProbe);
    int failOpen(int error);
    // Why an open failed, for the host: the cause its protocols named (an
    // HTTP status, a connection's failure, a failed certificate check),
    // with FFmpeg's words for the code where they add to it; empty when a
    // URL's open names no cause and its code is a bare system error.
    static std::string openFailureText(int result, const std::string& cause, bool url);
    // To the player's wrapper, which reports it with the play's failure.
    static void noteFailureCause(const std::string& cause);
    void deleteParameters();
    int probeStreamInfo();
    // Takes the stream facts other threads ask for from the context: all of
    // them when `all` or the stream count changed, else those of `index`
    // (-1: none). On the reading or the opening thread, under the context
    // lock.
    void updateStreamFacts(int index, bool all = false);
    // Whether the context's facts may differ from the copies after a read
    // (the reading thread, under mContextLock).
    bool factsMayHaveChanged();
    // Takes the context's bit rate and metadata that queries ask for; the
    // metadata copy is replaced only when the context's differs. On the
    // reading or the opening thread, under the context lock.
    void updateContextFacts();
    void logOpenStatistics();

    void configurePools();
    void startPool(int slot, int capacity);
    // Every stream of the slot's media type is skipped from now on.
    void discardSlot(int slot);
    void stopPools();
    void clearPools();
    void resizePool(int slot, int capacity);
    int handleReadError(int error);
    // Stock FFmpeg's dash input ends the whole input when the representation
    // it reads next (the one furthest behind) ends, though the others still
    // have packets (a sound track shorter than the pictures loses the last
    // pictures). At such an end the stream furthest behind is set aside
    // (discarded) and the read goes on with the others: true when one was.
    // The caller holds the read side of mContextLock.
    bool setAsideEndedRepresentation();
    // Takes the set-aside streams back (before a seek). Read side of
    // mContextLock held.
    void restoreEndedRepresentations();
    int frameInfoControl(const AVBuffer* control);
    int interruptControl(const AVBuffer* control);
    int radioModeControl(const AVBuffer* control);
    int continueReadControl();
    void emptyAudioStreamQueues();
    std::vector<Light<AVStreamContext>> audioStreamContexts() const;
    std::string metadataText(const char* key) const;
    char* metadataCopy(const char* key) const;
    std::string metadataJson() const;

    void openWakePipe();
    void closeWakePipe();
    void writeWakePipe();

    AVFormatContext* mContext = nullptr; // guarded by mContextLock
    IoOpaque* mAppEnv = nullptr;         // owned: the log context's wrapper and this demuxer's callbacks
    mutable yqbkit::SharedMutex mContextLock;
    AVPacket* mPacket; // the read packet; reader thread only
    // Per stream index: the time (µs) of the last packet read, INT64_MIN
    // none; and the streams set aside at a dash end. Reader thread only.
    std::vector<int64_t> mLastReadUs;
    std::vector<int> mSetAside;
    utils::AVSleep mSleep;
    AVStream* mStreams[kSlotCount] = {nullptr, nullptr, nullptr};
    StreamParameter* mParameters[2] = {nullptr, nullptr}; // video, audio
    std::atomic<AVBuffer*> mPendingSeek{nullptr};         // owned: a deferred seek
    std::atomic<int> mAudioSwitchIndex{-1};
    std::atomic<int> mStreamIndex[kSlotCount] = {{-1}, {-1}, {-1}};
    std::atomic<int64_t> mReadPts;                        // ms; AV_NOPTS_VALUE when unset
    mutable yqbkit::Mutex mAudioCtxLock;
    std::vector<Light<AVStreamContext>> mAudioStreamCtxs; // guarded by mAudioCtxLock
    std::atomic<bool> mMultiAudio{false};                 // audio stream contexts exist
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
    std::atomic<int64_t> mMaxPosGap{0};
    std::string mFormatName;
    int64_t mMdatPos = 0;
    std::atomic<bool> mInterruptIO{false};
    std::atomic<bool> mSeekInterrupt{false};
    std::atomic<bool> mCacheInterrupt{false};
    bool mInterruptIOEnabled = false;
    bool mInterruptIOConfig = false;
    bool mDisablePosGap = false;
    int64_t mMoovPos = 0;
    // First packets: byte position of video, audio; raw pts of video, audio.
    std::atomic<int64_t> mFirstPacketValues[4] = {{-1}, {-1}, {-1}, {-1}};
    bool mFirstPacketSeen[2] = {false, false}; // video, audio; reader thread only
    PositionMap mAudioPos; // reader thread only
    PositionMap mVideoPos; // reader thread only
    int mLiveHlsWithVideo = 0;
    int64_t mFirstOpenStart = -1; // wall-clock ms
    int mLoopCount = 0;
    std::atomic<bool> mEof{false};
    std::string mTrackInfo;
    KeptText mTrackInfoText;
    KeptText mFormatNameText;
    int mAudioPacketCount = 0;
    std::atomic<int64_t> mThirdAudioEnd{-1};
    // Facts of the context's streams for value queries from other threads.
    // A demuxer may add streams to its context while it reads (qash opens a
    // representation at a switch), so only the reading thread and the open
    // look at the context's stream array; queries read these copies.
    struct StreamFacts {
        std::atomic<int> width{0};
        std::atomic<int> height{0};
        std::atomic<int64_t> variantBitrate{INT64_MIN}; // INT64_MIN: absent
        std::atomic<int64_t> infoId{INT64_MIN};
    };
    static constexpr unsigned kFactStreams = 16; // a query's stream index has 4 bits
    StreamFacts mStreamFacts[kFactStreams];
    std::atomic<unsigned> mFactStreamCount{0};
    const AVInputFormat* mFactsFormat = nullptr; // the reading thread's
    bool mFactsSetAtOpen = false;
    // The context's bit rate and a copy of its metadata, for the same
    // queries: demuxers rewrite the context metadata while they read (live
    // switch costs and texts), so queries never look at the context's own.
    mutable yqbkit::Mutex mContextFactsLock; // a leaf
    int64_t mFactBitRate = 0;                // guarded by mContextFactsLock
    AVDictionary* mFactMetadata = nullptr;   // owned; guarded by mContextFactsLock
    // Preload gears: end positions (-1 unset), thresholds (s), fill indexes.
    std::atomic<int64_t> mAgt[3] = {{-1}, {-1}, {-1}};
    std::atomic<int64_t> mVgg[3] = {{-1}, {-1}, {-1}};
    std::atomic<int64_t> mVgt[3] = {{-1}, {-1}, {-1}};
    int64_t mGearThresholds[3] = {0, 0, 0};
    int mAgtIndex = 0;
    int mVggIndex = 0;
    int mVgtIndex = 0;
    std::atomic<int> mGearCount{0};
    int mPreloadGearEnabled = 0;
    int64_t mLastSeekTime = 0; // us
    std::atomic<int> mFormatType{0}; // also read by stop() on another thread
    int mAudioSeekInaccurate = 0;
    int mEnableVC2HEAACV2SampleNumberAdapter = 1;
    AVIOContext* mCustomIO = nullptr; // owned
    // The qash context object of a qash input: made before the open, dropped
    // only after the input is closed (the demuxer reaches it from inside).
    Light<FmtContext> mFmtContext;
    // The thread inside the qash open: only it may use the context of the
    // qash context object before the open returns (the open may free it).
    std::atomic<std::thread::id> mOpeningThread{};
    std::atomic<bool> mNoWakePipe{false};
    // Settings read once per open for the read path.
    int mFrameRateCheck = 0;     // AVConfig 42151
    int mDurationByIdConfig = 0; // AVConfig 42606
    int mPictureFormatCheck = 0; // parent key 498
    // The HTTP error of the last failed attempt (-1 none): stock FFmpeg does
    // not record it in the player's key 191, which checkErrorCode2 consults.
    int mAttemptHttpError = -1;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
