#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "core/utils/SpeedSampler2.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/String.h"
#include "core/zvm/AVCodecer.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVHostCallbacks.h"
#include "core/zvm/AVLooper.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/StrConfig.h"
#include "core/zvm/Strong.h"
#include "player/AVPlayerOperations.h"
#include "player/AVPlayerWraper.h"
#include "core/zvm/AVWindow.h"
#include "player/PlayerTraits.h"

namespace zvplatform {
namespace corevideo {
class PixelBuffer;
} // namespace corevideo
} // namespace zvplatform

namespace com {
namespace xq {
namespace zvm {

namespace player {

using AVWindow = ondrix::zvplayer::AVWindow;
struct PipelineLoadParams;
struct DREVOSwitchInfo_t;
class LoadControlInterface;
class MaskInfoInterface;
class MediaTransportInterface;
class SubInfoInterface;
struct SubInfo;

// The player object: one per media player, the top module of the pipeline
// (module 800) and the receiver of its own looper's messages. Public calls
// from the host become operation messages (what 500) on the looper; the
// looper thread hands every message to dispatchMessage(), which runs the
// operations and routes module reports. Notifications leave through the
// notification wrapper, filtered by state, closing flag, life id and the
// notification mask.
//
// The setting hooks make their modules through the create* members, which
// answer null while a module class is not available.
//
// Ownership: counted (media-core BaseRef). The constructor counts one
// reference for its creator; an open thread looper holds another until its
// loop ends, so the player is destroyed only after its loop was told to quit.
// The application pointer passes to the option store (key 177), which frees
// it with free().
//
// Threads: public calls on any host thread touch only the option store, the
// configuration (under mConfigLock) and the message queue; all pipeline work
// runs on the looper thread. Host threads read module values through the _l
// forms, which take the pipeline's shared lock with a try-lock. The plain
// accessors take no pipeline lock (they are what modules call, also while
// the pipeline is set up or torn down): they copy a module holder under the
// leaf module lock (held()) and call the module through that copy. Every
// AVConfig access of the player, the looper side included, is made under
// mConfigLock.
class DADuvuda : public AVPlayerWraper, public AVDispatcher, public AVPlayerOperations {
public:
    // Identity (AVConfig key 42097): the player's scene.
    enum Identity { kLive = 0, kVod = 1, kRealTime = 2 };
    // Operation numbers (message code of what 500).
    enum Operation {
        kOpPrepare = 0,
        kOpStart = 1,
        kOpSetWindow = 3,
        kOpSeek = 4,
        kOpPause = 6,
        kOpResume = 7,
        kOpStop = 8,
        kOpReset = 9,
        kOpClose = 11,
        kOpVolume = 14,
        kOpSwitchStream = 15,
        kOpCloseAsyncCodec = 17,
        kOpSwitchSubtitle = 18,
        kOpRadioMode = 19,
        kOpAddSubtitleInfo = 20,
        kOpStopInput = 21,
        kOpAsyncCodecWindow = 22,
    };
    static constexpr int kStreamSlots = 3;
    static constexpr int kMaskBits = 128;
    static constexpr int kOwnIntCount = 21;
    static constexpr int kOwn64Count = 25;
    static constexpr int kStream64Count = 8;

    // Process-wide counts of the leading entries in force in the supported
    // sample-format table (key 87, 6 entries) and sample-rate table (key 88,
    // 19 entries). Stored as given; whoever indexes a table clamps the count
    // to its size first.
    static std::atomic<int32_t> kSupportFormatNB;
    static std::atomic<int32_t> kSupportSampeRateNB;

    // Any argument may be null.
    DADuvuda(void* appWrapper, const yqbkit::RefPtr<AVOsWrapper>& osWrapper, const char* name,
             const yqbkit::RefPtr<AVConfig>& config, const yqbkit::RefPtr<StrConfig>& strings);
    ~DADuvuda() override;

    DADuvuda(const DADuvuda&) = delete;
    DADuvuda& operator=(const DADuvuda&) = delete;

    // ---- looper ----
    // Makes and opens the looper and its handler.
    void openLooperThread();
    // The lazy opening at the first public call (global value 3 bit 2).
    void checkOpenLooperThread();
    void setupPipelineLoader();
    int loadStaticPads() override;
    void resetSeekInfo();

    // Called by the looper for every message: 0, or the operation's result.
    int dispatchMessage(const AVMessage& msg) override;
    // -1 for a message that is not an operation.
    int handleOperations(const AVMessage& msg) override;
    // False for buffering, notify and stall reports while stopped or ended.
    bool checkMessage(const AVMessage& msg) const;
    // The client notification rule; value2 is replaced by the message life id.
    void onNotifyInfo(int what, int value1, int value2, const char* info) override;

    // ---- option keys ----
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    int setIntValue(int key, int value) override;
    yqbkit::String getString(int key) const override;
    // 212 the current window, 226 the thread factory, 228 the handler; other
    // keys the option store, then the module chain.
    int getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const override;
    int getVideoType(int defaultValue) const;
    int setImageLayout(int layout);

    // Locked forms for other threads: each opens a lazily made looper first,
    // then never waits for the pipeline.
    int getIntValue_l(int key, int defaultValue) override;
    int setIntValue_l(int key, int value) override;
    unsigned long long getInt64Value_l(int key, unsigned long long defaultValue);
    int setInt64Value_l(int key, unsigned long long value);
    int setValue_l(int key, const void* data, unsigned long size);

    // Platform members without work here.
    int setDolbyParam(int key, int value);
    int setFRCLevel(int level);
    int asyncInitCodecId(int id);
    int setEglVersion(int version);
    // Flag 0 counts one HTTP request (key 412): 0; any other flag: -1.
    int httpReqCallback(int flag);

    // ---- lifecycle ----
    // Public operations, on any host thread. Each opens a lazily made looper
    // first and hands the work to the looper as an operation message, sent
    // (the caller waits until the looper has handled it) or posted.
    //
    // Results: 0 when the message was handled (send) or queued (post); -1
    // when the looper refused it (not running). A send waits without limit,
    // or at most AVConfig key 49026 ms when that is > 0: when that time runs
    // out the send returns ETIMEDOUT, but the operation STAYS QUEUED and may
    // still run on the looper later. Callers must not take ETIMEDOUT as "not
    // done"; the state and the notifications tell what happened.
    // A direct send (global value 3 non-zero with its qos looper: prepare,
    // start and stop; pause and resume always) runs the operation on the
    // caller's thread once the looper has finished its current message; it
    // waits for that without limit, key 49026 bounds only queued sends.
    // Called on a thread that is dispatching for the looper (from a
    // notification callback on the looper thread, or on a host thread inside
    // a direct send), a send is posted urgently instead, so the operation
    // runs once after the current one; its result is that of the post.
    //
    // States: 0 idle/closed, 1 prepare posted, 2 opened, 3 playing,
    // 4 prepared, 6 stopped (7 ended counts as 6).

    // Stores the media address in states 0 and 6: 0, or -1 for a null
    // address (in those states), an address under 6 characters, or a
    // "pipe:N" address whose N is not a decimal above 2 naming an open pipe
    // of this process (the standard streams are never taken). Other
    // states: 0 without effect. An accepted "pipe:N" hands descriptor N to
    // the player, which closes it at the next setDataSource (unless that
    // names the same pipe again), at the close of a prepared player and at
    // destruction.
    int setDataSource(const char* url);
    // Operation 0 (sent; posted in state 0 with key 444 set).
    int prepare_l();
    // Loads the pipeline loader with params (its early stage starts), then
    // prepare_l().
    int prepareMix(const PipelineLoadParams& params);
    // Operation 1 with async as parameter (posted with key 415 set).
    int start_l(bool async);
    // Operation 6 in states 2-4: posted when async or closing, else sent.
    int pause_l(bool async);
    // Operation 7 in states 2 and 3: sent, or posted with key 414 set.
    int resume_l();
    // Operation 8 unless idle or stopped; withPause sends a pause first
    // and then posts the stop.
    int stop_l(bool withPause);
    // Operation 11 (17 when already closed): the send or post result.
    int close_l(bool async);

    // Looper-side handlers (the operation table and the base player call
    // them on the looper thread).
    int prepare() override;
    void prepared();
    int start() override;
    int pause() override;
    int resume() override;
    void stop() override;
    int fastStop(bool fast) override;
    void close() override;
    int settingPlayReadied() override;
    // Operation 3: makes the message's window (key 212) current.
    virtual int setVideoWindow(const AVMessage& msg);
    // A stream (0 video, 1 audio) reached the precise-pause position.
    virtual void precisePause(int stream);
    // A capture step (bit 0 or 1) completed; kind is ignored.
    virtual void onCapturerCompleted(int kind, int bit);
    // The player's consumer id of windows: its handler's id (-1 before the
    // looper exists).
    int windowConsumerId() const;
    // With option key 846 at 3: fills missing timing values from the
    // modules and replaces the stop information.
    void generateStopInfo();

    // The protocol type (key 188) of a media address.
    static int getProtocolType(const char* url);
    // The stop information (compact JSON object), empty before the first.
    std::string stopInfo() const;
    // AVConfig key 42061 was non-zero at the last looper-side start.
    bool positionFlag() const { return mPositionFlag.load(std::memory_order_relaxed); }
    // AVConfig key 46000 was positive at the last prepare_l.
    bool inaccRateSeek() const { return mInaccRateSeek.load(std::memory_order_relaxed); }
    int pipeFd() const { return mPipeFd.load(std::memory_order_relaxed); }

    // Platform members without work here: -1 / nothing.
    int setCodecPool(int value);
    void asyncInitCodec();

    // Sets the options of one SDK parameter group (701-704) from a JSON
    // object text: 0, also for an unknown group; -1 for a text that is not
    // a non-empty JSON object.
    int parseSDKParams(int group, const char* text, int length);

    // ---- network reports ----
    // The receiver of the network layer's information reports, on any
    // thread. The player is found through the notification wrapper of the
    // calling module thread or, on other threads, through handle: the
    // address of the player's I/O callback holder, whose first member is the
    // AVOsWrapper*. Reports for a player that is closed or closing change
    // nothing.
    static void networkInfoCallBack(intptr_t handle, int code, int64_t value, const char* text);
    static void networkInfoCallBack_vesnix(uint64_t handle, int code, int64_t value, const char* text);
    // Gives the client the text with the code through a notify message
    // (what 14, 800 to 800). Posted on a thread that is dispatching for the
    // looper; elsewhere sent, the whole call lasting at most AVConfig key
    // 49026 ms when > 0, else 1000 ms (a message that times out stays
    // queued). The post or send result; -1 without looper or text.
    int NotifyQuicMsg(const char* text, int code);
    // Writes the int64 values of keys 485, 483, 490 and 489 to out, which
    // must hold at least 32 bytes: 0; -1 for a null out.
    int GetPlayerInfo(int unused, int64_t unused2, void* out);
    // FLV tag counters of the speed reports (network threads).
    int64_t getFlvTagDownloadTime() const;
    int64_t getFlvTagDownloadSize() const;
    int64_t getFlvTagSpeedUpdateTime() const;
    // -1 for a negative value, else 0.
    int setFlvTagDownloadTime(int64_t time);
    int setFlvTagDownloadSize(int64_t size);
    int setFlvTagSpeedUpdateTime(int64_t time);
    // With key 25179 at 2, applies the speed range (AVConfig 42028, 42029)
    // and the window (42030) to the process-wide bandwidth estimator. Bit 0:
    // the range was applied; bit 1: the window was.
    int configureBandwidthEstimator();

    // ---- ABR glue (the demuxers' bitrate callbacks, any thread) ----
    // Locked forms: -1 / null when the pipeline's shared lock is busy.
    int getValue_l(int key, void* out, unsigned long size);
    long getPtrValue_l(int key);
    // The text of the host's live-strategy function (pointer key 1052) for
    // name; empty without one or when the lock is busy.
    std::string getLiveStrategyParams(const std::string& name);
    // Bytes per second of the player's speed sampler.
    int64_t getNetworkDownloadSpeed();
    // The trait of that type from the player's traits (object key 181), or null.
    yqbkit::RefPtr<ondrix::zvplayer::TraitObject> getTraitObject(int type);
    // Hands one decision record to the host's decision function (pointer
    // key 987), at most key 25165 (default 100) records per player.
    void recordABRDecisionInfo(const char* text);
    // Posts the live demuxer's switch report with the player's buffer,
    // timing and speed values as notification 85 (JSON text); null: nothing.
    void handleDREVOSwitchDidPerform(const DREVOSwitchInfo_t* info);

    // ---- value accessors ----
    // Each offers the key to the option store first and handles it only when
    // the store does not hold it; keys nobody holds: setters -1, getters the
    // module chain (-1, null or the default). Any thread; the plain forms
    // reach a module through a counted copy of its holder.
    //
    // setValue: 262 play speed, 335/342 a 4-byte real, 503 the extra-info
    // function, 546 a supported codec name, 580/581 the formater, 701-704
    // SDK parameter texts, 830/835 subtitle texts, 908 the media id, 1119
    // the external live demuxer, 1169-1171 audio effect reals, 37008/37024
    // network adaptation reals. A value whose data is null or whose length
    // does not fit: -1 (503 and 1119 take null as "none").
    int setValue(int key, const void* data, unsigned long size) override;
    // Statistic slots: per-index keys keep three slots (index in bits
    // 16-19; an index above 2 is refused with -1), 680/681 append to the
    // CMAF request lists, 678/679 keep their low 32 bits.
    int setInt64Value(int key, unsigned long long value) override;
    // 4-byte reals: 149 maximum volume, 299 estimated and 314 original frame
    // rate (size at least 4), 335/342 and 1123-1126 bandwidth (size 4).
    // 0 when written; -1 for a null out or a size that does not fit.
    int getValue(int key, void* out, unsigned long size) const override;
    long getPtrValue(int key) const override;
    // 194 the player, 354 empty, formater and audio graph objects.
    int getStrong(int key, Strong<BaseRef>& out) const override;
    // The option store, else the module chain.
    int setStrong(int key, const Strong<BaseRef>& object) override;
    char* getStringValue_l(int key) override;
    int getMetricInt(int key, int defaultValue) override;
    virtual int getColorInfo(int key, int defaultValue) const;
    virtual int getDataSpaceInfo(int unused, int defaultValue) const;
    // The stop-information values and the module values that getInt64Value
    // hands on (461-468, 483, 485, 526, 814, 815, 848-857, 892); 0 otherwise.
    virtual long long getInt64ValueSpecific(int key, long long defaultValue) const;

    // Locked forms of the object and text accessors: -1 / null when the
    // pipeline's shared lock is busy; then the value lock, read side
    // (written side for setStrong_l).
    int setStrong_l(int key, const Strong<BaseRef>& object);
    int getStrong_l(int key, Strong<BaseRef>& out);
    // Takes the text into the option store's strings; 0.
    int setString_l(int key, yqbkit::String text);

    // Metrics record reads (no lock).
    long long getMetricInt64(int key, long long defaultValue);
    yqbkit::String getMetricString(int key);
    int getMetricValue(int key, void* out, unsigned long size);
    yqbkit::RefPtr<AVMetrics> getMetrics() const;
    yqbkit::RefPtr<AVOsWrapper> getOsWrapper() const;

    // Bandwidth estimates by option 25179: mode 1 the reported speed (real
    // 683) x 1000, mode 2 the process-wide estimator; -1.0 otherwise or
    // while the pipeline's shared lock is busy.
    float getEstimatedBandwidthInBitsPerSecond() const;
    float getEstimatedBandwidthAverage() const;
    float getEstimatedBandwidthStandardDeviation() const;
    float getBandwidthEstimationSamplesStandardDeviation() const;

    // Option 160, else 30 for live play, else 30 on wifi and 60 otherwise.
    int getMaxCacheSeconds(int unused);
    // The formater's byte count, else the bytes the network reads counted.
    long long getNetworkDownloadSize();
    int getCodecId(int unused);
    bool useRtsPlayer() const { return false; }
    unsigned long long getRtsPreloadResult(unsigned long long value) const { return value; }
    // The frame-time text (the stop information) with option 846 at 3, else
    // null. The text stays readable until the player is destroyed.
    const char* getFrameTimeInfo() const;
    // The video outlet's last pixel buffer with one reference for the caller
    // (who releases it); null without a video outlet or a frame. The _l form
    // runs under the pipeline's shared lock, tried: null while it is busy.
    // Never call either from a frame tap.
    zvplatform::corevideo::PixelBuffer* copyPixelBuffer();
    zvplatform::corevideo::PixelBuffer* copyPixelBuffer_l();
    // 1 the position, 0 the duration (0 while the pipeline is busy), else 0.
    int retrieveI64(int selector);
    int retrieveInt(int) const { return 0; }
    int getThreadTids() const { return 0; }

    // Per-key setters that the int dispatchers call.
    virtual int setNetworkAdaptParams(int key, int value);
    // Reals 37008 and 37024: 0; -1 for a buffer that is not 4 bytes.
    int setNetworkAdaptParams(int key, const void* data, unsigned long size);
    virtual int setCapturing(int value);
    virtual int setAudioTrackSessionId(int id);
    virtual int setDynamicThreadPriority(int value);
    virtual int setAudioVolumeFadeMode(int mode);
    virtual int setUseMachTime(int value);
    virtual int setPlayerZVApEffectType(int type);
    virtual int setOptimizeLivePtsRollback(int value);
    virtual int setBufferingEndMilliseconds(int ms);
    // 25176 works on list 680, 25177 on 681: drops the first `position`
    // characters (and a comma after them); empties the list when position,
    // taken as unsigned, is not inside it.
    virtual int resetCmafReqSeqNo(int key, int position);
    virtual int setAudioStreamType(int type);
    virtual int setPlayType(int type);
    virtual int setPositionUpdateInterval(int interval);
    // A source-choice control (key 138) to the video outlet; 0.
    int setOriSource(int value);
    // Appends n to list 680 / 681 (a list over 1024 characters is emptied
    // first); 0, -1 for another key.
    int setCmafReqSeqNo(int key, long long n);
    // "1..." fills codec name 548, "0..." codec name 547, with the text after
    // its first two characters, once each; 0 (-1 for size 0).
    int setSupportedCodecName(const void* data, unsigned long size);
    // Creates the player holder on first use and hands it the id (at most
    // size bytes of data); 0, -1 for no data.
    int setMediaId(const void* data, unsigned long size);
    // Reals 1169-1171 into the option store, then to the audio graph.
    int updateAudioEffectParameters(int key, const void* data, unsigned long size);
    int setExtraInfoCallback(const void* data, unsigned long size);

    // ---- seek, stream switching and playback state (DADuvudaPlayback.cpp) ----
    // Host threads. Module values are read under the pipeline's shared lock,
    // tried: a busy lock (close() is tearing the pipeline down) gives the
    // neutral answer (0, false) and skips module work. Calls that post open
    // a lazily made looper first.
    //
    // Computes the target (with key 555 at 0: clamped to the start, and to
    // the end, or the start with the loop-end flag when looping, within a
    // threshold of duration / 60 bounded to 2000..4000 ms) and posts
    // operation 4 with a new seek id: 0, or -1 without base player or when
    // the looper refused it. AVConfig key 42171, unless -1, replaces mode.
    int seek_l(int msec, SeekMode mode);
    // Records infoId (>= 0) for a stream type 0-2, then posts operation 15
    // with a base player: 0, or -1 when nothing was posted.
    int switchStream_l(int bitrate, int streamType, int cacheTime, int infoId);
    // Option 833, then operation 18 with a base player: 0.
    virtual int switchSubtitle_l(int id);
    // Loop playback on or off; turning it on sets key 555 to 0.
    void setLooping_l(int loop);
    int isLooping_l() const { return isLooping(); }
    // The media duration (metrics key 10000) with a formater, else 0.
    int getDuration_l();
    // The base player's position, or with AVConfig key 46000 the main
    // clock's pending seek target (int64 key 46001) while set; when that is
    // 0, the start position (option 25001) or the main clock's time. Never
    // negative; 0 without base player or while the lock is busy.
    virtual int getCurrentPosition_l();
    int isPlaying_l();
    int getVideoWidth_l();
    int getVideoHeight_l();
    // Options 147/148, then operation 14.
    void setVolume_l(float left, float right);
    // Option 145 and the audio outlet's int key 145.
    void setIsMute_l(bool mute);
    bool isMute() const;
    // Option 361, then operation 19: posted with AVConfig key 46030 at the
    // last prepare_l, else sent (waits without limit).
    void setRadioMode_l(bool radioOnly);
    // Control buffers to the video outlet: a camera rotation (buffer type 8)
    // and a mouse event (buffer type 7).
    void rotateCamera_l(float x, float y);
    void setMouseEvent_l(int a, int b, int c);
    // Tells the audio outlet that the headset changed.
    void eventHeadsetStateChanged_l();
    // Operation 9, posted urgently when option 419 is set and a close is
    // already under way, else sent (direct with global value 3 and AVConfig
    // 49013 bit value 4; bounded by AVConfig 49026 when > 0): the post or
    // send result; 0 in state 0, where only the play state is cleared.
    int reset_l();
    // close_l(async), then the looper's quit message: close_l's result.
    int release_l(bool async);

    // Value key 262: the play speed as a 4-byte real in 0.1..3.0 (..20.0
    // with option 263): 0, or -1 for another size or a value out of range
    // (NaN included). Goes to the holder (event 16), option 262 and, as a
    // speed control, to the base player, audio graph, decoders, video outlet
    // and subtitle stage.
    virtual int setPlaySpeed(const void* data, unsigned long size);
    // Value keys 830 and 835: zero-terminated texts (null or empty: -1). The
    // subtitle list goes to the base player's subtitle stage (message 38);
    // one more entry is queued for the subtitle stage (operation 20), -1
    // without one.
    virtual int setSubtitlePath(const void* text);
    virtual int setAddtionSubtitleInfo(const void* text);
    // Pointer key 1134: nine "name=value;" pairs of seek times. The text
    // stays valid until the fourth call after it (any thread).
    virtual const char* getSeekTimeCostInfo();

    // Looper side.
    using AVPlayerWraper::seek;
    // Operation 4: runs the seek when none is in flight, else keeps it as
    // the one waiting (replacing an older waiting one); a seek id not above
    // both the current and the waiting one is dropped. 0.
    virtual int seek(long long seekId, long long position, int seekLoopEnd, SeekMode mode);
    // A seek completed: starts the waiting seek, or notifies (12, code).
    int handleSeekCompleted(int code) override;
    // Operation 19: option 361 and the radio-mode control to the modules: 1.
    virtual int setRadioMode(int on);
    // Option 361 set and (option 264, else the formater's key 65800).
    virtual bool isRadioMode(int unused) const;
    // Every present outlet reached its end (state 7; the video outlet's end
    // counts with option 258 or radio mode); clears option 25001.
    bool isPlayEnd() override;
    // Operation 9: the wrapper's reset, then the per-play values, the
    // statistics and the waiting messages; notifies 77.
    int reset() override;

    // ---- pipeline setting hooks (looper thread) ----
    // Each module-making hook makes its module only while its holder is
    // empty; a made module gets the handler (and joins the receivers when it
    // takes it) and is added to the base player.
    // The audio graph when the format, channel count, rate, speed or option
    // 152 need one (not with option 25310): 0.
    int settingGraph() override;
    // The video outlet (with a video decoder), the audio outlet (after the
    // graph or the base player), the render controller (configuration
    // 42850): 0, or -1 when the audio outlet cannot be linked to the base
    // player.
    int settingOutlet() override;
    // Gives the video outlet the current window (or, with configuration
    // 42163, no previous window): 0.
    int updateOutlet() override;
    // The mask, AI-barrage and subtitle stages are not available: 6 (stage
    // left out), with a log line when one is configured.
    int settingMasker() override;
    int settingAIBarrager() override;
    int settingSubtitle() override;
    // Stops (kind 6) or closes (any other kind) the player through the
    // looper and reports code as notification 0; kind 0 marks the player
    // closing first, so it closes without the notification. 0.
    int settingPlayerFail(int code, int kind) override;

    // The process-wide audio support tables: channel counts 1 and 2; the
    // rates and sample formats among the first kSupportSampeRateNB /
    // kSupportFormatNB entries (each count clamped to its table).
    static bool isSupportChannels(int channels);
    static bool isSupportSampleRate(int rate);
    static bool isSupportSampleFormat(int format);
    // Stores the count as given.
    static void setSupportFormatNB_l(int count);
    // Copies up to the table's capacity of rates over its head and makes
    // that many entries count; nothing for a count below 1. Meant for set-up
    // before players run: the table itself is read without a lock.
    static void setSupprotSampleRates_l(const int* rates, int count);

    // ---- window (host threads) ----
    // Binds the window (null allowed) through operation 3 unless it is the
    // current one (then only the view size is refreshed): posted with option
    // 25300 or timeoutMs < 0, otherwise sent and waited for up to timeoutMs
    // (0: without limit). With configuration 42001 the calls are serialised
    // and compared with the last requested window.
    void setVideoWindow_l(const yqbkit::RefPtr<AVWindow>& window, int timeoutMs);
    // With configuration 42163: hands the window over at once (the previous
    // consumer is told to let go, the video outlet learns the previous
    // window's id); a null or invalid window detaches the current one,
    // waiting up to 10 s for its consumer. Otherwise setVideoWindow_l.
    void setVideoWindow2(const yqbkit::RefPtr<AVWindow>& window, int timeoutMs);
    // Operation 22: the current window to the asynchronous decoder.
    virtual void setAsyncCodecWindow();
    // Operation 17: closes and drops the asynchronous decoders.
    virtual void closeAsyncCodec();

    // ---- host callbacks ----
    // The entries handed out as pointer keys 512 and 1174. Both find the
    // player behind the wrapper (a counted reference taken under the
    // wrapper's mutex) and do nothing for a closed or closing player. The
    // audio metric buffer passes to the callee: posted to the looper, or
    // given back.
    static void handleFrameWillRender(yqbkit::RefPtr<AVOsWrapper>& wrapper, AVBuffer* buffer, std::string& text);
    static void handleAudioMetricBuffer(yqbkit::RefPtr<AVOsWrapper>& wrapper, AVBuffer* buffer, bool flag);
    static FrameWillRenderFunction getFrameWillRenderCallback() { return &handleFrameWillRender; }
    static AudioMetricBufferFunction getAudioMetricBufferCallback() { return &handleAudioMetricBuffer; }
    // Builds the frame text (configuration 42178 selects its parts) and hands
    // it with the buffer to the trait of type 4, or else to the host's
    // function (option key 512); no lock is held while either runs. 0.
    int performFrameWillRenderCallback(AVBuffer* buffer, std::string& text) override;
    // Posts a code-71 buffer with data as notification 87; else gives it back.
    void performAudioMetricResultBuffer(AVBuffer* buffer, bool flag);

    // The FFmpeg layer's network events, reached through FFioCallback. The
    // player is that of the calling module thread's wrapper, else that of
    // the I/O opaque's first word; events for a closed or closing player
    // change nothing, and index or flag 0x9FFF is ignored.
    // The first address (cut to 131 characters from 133 on) is kept once;
    // the time goes to metrics 458 of index 0-2 or 14000 for index 100.
    static void saveIpCallBack(intptr_t opaque, const char* ip, int index);
    // Socket stage times and states by event type; flag 0-2 is a connection
    // index, 100 the whole session.
    static void socketLogCallback(intptr_t opaque, int type, int flag);
    // Type 3 counts bytes read: the speed sampler, the download size and
    // the extra-info function.
    static void networkIOReadCallback(intptr_t opaque, int type, int bytes);
    // Hands the loader's protocol table to zvmp_register_mdl_protocol: its result.
    static int registerMdlProtocolHandle(void* table);

    // The host's interfaces, handed over to the option store (keys 375,
    // 368, 805, 811, 831), which releases them.
    int setMediaTransportInterface(MediaTransportInterface* object);
    int setLoadControlInterface(LoadControlInterface* object);
    int setMaskInfoInterface(MaskInfoInterface* object);
    int setAIBarrageInfoInterface(MaskInfoInterface* object);
    int setSubInfoInterface(SubInfoInterface* object);
    // Makes the mask or AI-barrage stage once its address is set: 6 without one.
    int settingMaskStage(Strong<AVSource>& holder, int addressKey, int type, int kind, int enableKey, int enableValue);
    // What the subtitle stage shows at `time`; -1 without one.
    int getSubtitleContent(int64_t time, Strong<RefStr>& content, SubInfo* record);
    // Stores the trait, then marks it on the module that serves it (2 and
    // 1001 the video outlet, 3 the audio decoder or audio graph).
    void setTraitObject(ondrix::zvplayer::TraitType type,
                        const yqbkit::RefPtr<ondrix::zvplayer::TraitObject>& object);

    // ---- pad responder ----
    int receiveValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, const void* data, unsigned long size) override;
    int receiveIntValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, int value) override;
    int receiveInt64Value(yqbkit::RefPtr<AVStreamPad>& pad, int key, unsigned long long value) override;
    int receivePtrValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, long value) override;
    int receiveStrong(yqbkit::RefPtr<AVStreamPad>& pad, int key, const Strong<BaseRef>& object) override;
    int receiveRefDyn(yqbkit::RefPtr<AVStreamPad>& pad, int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) override;
    int queryValueReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, void* out,
                           unsigned long size) const override;
    // Key 1180: the player's module state.
    int queryIntReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, int defaultValue) const override;
    unsigned long long queryInt64Received(const yqbkit::RefPtr<AVStreamPad>& pad, int key,
                                          unsigned long long defaultValue) const override;
    long queryPtrReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key) const override;
    int queryStrongReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, Strong<BaseRef>& out) const override;
    int queryRefDynReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key,
                            yqbkit::RefDyn<yqbkit::BaseRef>& out) const override;
    yqbkit::String queryStringReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key) const override;
    // A flush-codec control (code 12) goes to the video outlet; others are
    // ignored. 0; the buffer stays the caller's.
    int eventReceived(yqbkit::RefPtr<AVStreamPad>& pad, AVBuffer* buffer) override;
    int write(AVBuffer* buffer) override;

    // ---- snapshots ----
    int identity() const { return mIdentity; }
    int playerLifeId() const { return mPlayerLifeId.load(std::memory_order_relaxed); }
    int msgLifeId() const { return mMsgLifeId.load(std::memory_order_relaxed); }
    bool isWillClosed() const { return mIsWillClosed.load(std::memory_order_acquire); }
    bool notifyEnabled(int code) const;
    const yqbkit::RefPtr<AVHandler>& playerHandler() const { return mHandler; }
    AVLooper* looper() const { return mLooper.get(); }
    AVLooper2* gcdLooper() const { return mGcdLooper.get(); }
    const yqbkit::RefPtr<AVInteractionPanel>& panel() const { return mPanel; }
    const yqbkit::RefPtr<AVOsWrapper>& osWrapper() const { return mOsWrapper; }
    long long currentSeekId() const { return mCurSeekId; }
    long long nextSeekId() const { return mNextSeekId; }
    // The target of the seek last requested, -1 once the looper took it.
    long long pendingSeekTarget() const { return mPendingSeekPos.load(std::memory_order_relaxed); }
    int lastWindowSeq() const { return mLastWindowSeq; }

protected:
    // ---- module creation of the setting hooks (looper thread) ----
    // Each makes one module over the given parent and upstream responder
    // (owner 800, the option store), or answers null while the class is not
    // available: the hook then goes on without that module.
    virtual Strong<AVSource> createAudioGraph(AVSource* parent, AVStreamResponder* upstream);
    virtual Strong<AVOutlet> createVideoOutlet(AVSource* parent, AVStreamResponder* upstream);
    virtual Strong<AudioOutlet> createAudioOutlet(AVSource* parent, AVStreamResponder* upstream);
    // The render controller over the video outlet and this player.
    virtual yqbkit::RefPtr<IRenderController> createRenderController(AVSource* videoOutlet);
    // Registers a made module: handler (receiver when taken), base player.
    void registerModule(AVSource* module);

    // The notification rule with the >127 cut.
    void notify(int code, int value, const char* info);
    // The player's own values at their start values.
    void initOwnValues();
    // AVConfig read under mConfigLock.
    int configInt(int key, int defaultValue) const;
    // An operation message (what 500, source and target 800).
    AVMessage operationMessage(int code, int parameter) const;
    // Posts operation 4: 0, or -1 when the looper refused it or is not made.
    int postSeek(long long seekId, long long position, int loopEnd, SeekMode mode);
    // The looper half of operation 14: the stored volumes to the audio
    // outlet, then notification 81.
    void applyVolume();
    // Sends an operation: direct gives send type 2 ("directly send"); with
    // a name, AVConfig key 49026 > 0 bounds the wait ("set <name> timeout").
    int sendOperation(int code, int parameter, bool direct, const char* name);
    // Posts an operation (flags: AVLooper::kPostUrgent or 0).
    int postOperation(int code, int parameter, unsigned flags);
    // One network information report for this player; the FLV tag speed
    // reports (codes 35 and 36).
    void handleNetworkInfo(int code, int64_t value, const char* text);
    void handleFlvTagSpeed(int code, int64_t value, const char* text);

    const yqbkit::RefPtr<AVOsWrapper> mOsWrapper;
    int32_t mIdentity = 0;
    // Set (release) once the looper and its handler are in place.
    std::atomic<bool> mLooperReady{false};
    std::atomic<int32_t> mPlayerLifeId{0};
    std::atomic<int32_t> mMsgLifeId{0};
    // The player life whose failure reached the client (-1 none): one play
    // reports one failure.
    std::atomic<int32_t> mFailedLifeId{-1};
    std::atomic<bool> mIsWillClosed{false};
    // AVConfig key 49002 is 2: messages of an older life are dropped. Read
    // at construction and when prepare_l commits the configuration.
    std::atomic<bool> mSkipSmallLife{false};
    std::atomic<bool> mPlayCalled{false};
    std::atomic<bool> mNeedCloseCodec{false};
    std::atomic<uint64_t> mNotifyMask[2];

    mutable yqbkit::Mutex mConfigLock;
    yqbkit::RefPtr<AVConfig> mOwnConfig; // guarded by mConfigLock; dropped at prepare

    // Held across setVideoWindow_l with configuration 42001.
    yqbkit::Mutex mTargetWindowLock;
    mutable yqbkit::Mutex mWindowLock;
    yqbkit::RefPtr<AVWindow> mWindow;          // guarded by mWindowLock
    yqbkit::RefPtr<AVWindow> mRequestedWindow; // guarded by mWindowLock
    int32_t mLastWindowSeq = -1;               // looper thread

    // Seek bookkeeping (looper thread).
    long long mCurSeekId = -1;
    long long mCurSeekPos = -1;
    long long mNextSeekId = -1;
    long long mNextSeekPos = -1;
    int32_t mNextSeekMode = 0;
    std::atomic<long long> mPendingSeekPos{-1};
    std::atomic<long long> mSeekCounter{0};
    // Wall-clock ms when seek_l posted (host thread) and when the looper
    // started the seek.
    std::atomic<int64_t> mSeekRequestTime{0};
    std::atomic<int64_t> mSeekOperateTime{0};
    // The last seek cost texts, handed out in turn.
    static constexpr int kSeekCostTexts = 4;
    yqbkit::Mutex mSeekCostLock;
    std::string mSeekCostTexts[kSeekCostTexts]; // guarded by mSeekCostLock
    int mSeekCostNext = 0;                      // guarded by mSeekCostLock

    utils::SpeedSampler2 mSpeedSampler; // guarded by mSpeedLock

    // Codecs prepared outside the pipeline.
    yqbkit::Mutex mAsyncCodecMutex;
    Strong<AVSource> mCodecPool;
    Light<AVCodecer> mAsyncCodecer; // guarded by mAsyncCodecMutex
    Box<AVSource> mAsyncSource;

    std::atomic<int32_t> mViewWidth{0};
    std::atomic<int32_t> mViewHeight{0};
    std::atomic<int32_t> mProtocolType{0};
    std::atomic<int32_t> mPipeFd{0};
    std::atomic<int32_t> mHttpReqCount{0};
    std::atomic<int32_t> mNewSource{1};

    // Own values of setIntValue/getIntValue and the 64-bit slots.
    std::atomic<int32_t> mOwnInts[kOwnIntCount];
    std::atomic<int64_t> mOwn64[kOwn64Count];
    std::atomic<int64_t> mStream64[kStream64Count][kStreamSlots];
    std::atomic<int32_t> mStream933[kStreamSlots];
    std::atomic<uint8_t> mStream1183[kStreamSlots];
    std::atomic<int64_t> mFlvTagCount[3];
    std::atomic<int32_t> mAbrDecisionCount{0};

    // Lifecycle values.
    std::atomic<bool> mPositionFlag{false};
    std::atomic<bool> mInaccRateSeek{false};
    std::atomic<uint8_t> mPrecisePaused[3] = {};
    std::atomic<int32_t> mCaptureBits{0};
    std::atomic<int32_t> mCaptureValue{0};
    mutable yqbkit::Mutex mStopInfoLock;
    std::string mStopInfo; // guarded by mStopInfoLock

    // ---- value accessors and host callbacks ----
    // The host's function for value key 503: (0, 0, bytes read, 0).
    using ExtraInfoFunction = void (*)(int, int, int, int);
    // The speed sampler under its lock (any thread).
    void speedSamplerReset(int window);
    void speedSamplerAdd(int bytes);
    int64_t speedSamplerSpeed() const;

    std::atomic<float> mValue335{0.0f};
    std::atomic<float> mValue342{0.0f};
    std::atomic<ExtraInfoFunction> mExtraInfoCallback{nullptr};
    std::atomic<int64_t> mNetworkDownloadSize{0};
    // Written by the thread that renders (one writer); -1 before the first.
    std::atomic<int64_t> mLastStatisticsTime{-1};
    mutable yqbkit::Mutex mSpeedLock;
    // Locked around each live bitrate decision (pointer key 682).
    yqbkit::Mutex mLiveAbrMutex;
    // Serialises the writers of the CMAF lists and of the codec names.
    yqbkit::Mutex mTextWriteLock;
    // Serialises the creation of the player holder.
    yqbkit::Mutex mHolderLock;
    // Frame-time texts handed out by getFrameTimeInfo (nodes never move).
    mutable yqbkit::Mutex mFrameTimeLock;
    mutable std::list<std::string> mFrameTimeTexts; // guarded by mFrameTimeLock
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
