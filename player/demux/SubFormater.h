#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/utils/AVQueue.h"
#include "core/utils/AVSleep.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVClock.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVFactory.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVProcessor.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVStreamResponder.h"
#include "core/zvm/FFioCallback.h"
#include "core/zvm/Light.h"
#include "core/zvm/Strong.h"
#include "core/zvm/SubInfoInterface.h"
#include "core/zvm/Thread2.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

class SubStream;

// One accepted entry of the subtitle list.
struct SUB_URL_INFO {
    int32_t index = 0;
    std::string language; // empty: absent
    int64_t languageId = 0;
    std::string url;
    std::string format;
    int64_t subId = 0;
    int32_t loaded = 0;
};

// The player's side stage for external subtitles (module type 1400, kind 12,
// "subtitle"). The host hands it a subtitle list (JSON, value key 830); its
// thread loads the wanted file completely through a SubStream into one cue
// queue per list entry and, while the player plays, hands the cue that covers
// the main clock's time to the host's SubInfoInterface (pointer key 831),
// sleeping until the cue ends or the next one starts. It switches language on
// request, takes further entries (value key 835) while it runs and answers
// getSubtitleContent for any time.
//
// Threads: the stage thread runs process(); the player's threads call open,
// start, stop, close, write, eventReceived and the setters; the host's thread
// calls getSubtitleContent. Fields the player writes and the stage reads are
// atomics. The entry array has its own mutex (entries are only appended);
// the queue list another (queues are only appended); every queue its own,
// held by a render pass (unless the optimised logic is on) for the pass and
// its sleep; the current queue a mutex of its own, the only one
// getSubtitleContent takes. No host call is made under the entry, list or
// current-queue mutex, nor under the queues' mutexes: a pass releases them
// around its host call.
class SubFormater : public AVSource, public AVBaseProcessor, public AVStreamResponder {
public:
    using CueQueue = utils::AVQueue<AVBuffer*>;

    SubFormater(int id, AVSource* player, yqbkit::RefPtr<const AVConfig>& config, yqbkit::RefPtr<AVMetrics>& metrics,
                AVStreamResponder* target);
    ~SubFormater() override;

    // AVSource
    int setValue(int key, const void* data, unsigned long size) override;
    int setIntValue(int key, int value) override;
    int setStrong(int key, const Strong<BaseRef>& object) override;
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    long getPtrValue(int key) const override;
    int getStrong(int key, Strong<BaseRef>& out) const override;
    int open() override;
    void close() override;
    int start() override;
    void stop() override;
    int write(AVBuffer* buffer) override;
    int addSource(AVSource* player) override;

    // AVBaseProcessor
    int process() override;

    // AVStreamResponder
    int eventReceived(yqbkit::RefPtr<AVStreamPad>& pad, AVBuffer* buffer) override;
    int loadStaticPads() override;
    int linkTargetResponder(AVStreamResponder* target) override;

    // What is shown at `time`: see the class comment; 0, or -1 for a time
    // outside the media or no current queue.
    int getSubtitleContent(int64_t time, Strong<RefStr>& content, SubInfo* record);

    int switchSubtitle(int id);
    int setAdditionSubInfo(const char* text);

    // For tests and the player.
    int entryCount() const;
    int currentSubIdx() const { return mCurrentSubIdx.load(std::memory_order_relaxed); }
    int renderIndex() const { return mRenderIndex.load(std::memory_order_relaxed); }
    float speed() const { return mSpeed.load(std::memory_order_relaxed); }
    static std::atomic<int64_t>& lastLoopTime();

protected:
    // The render loop's waits (ms): a test may observe them. The default
    // sleeps on the stage's sleep, woken by controls and stop.
    virtual void sleepMs(int64_t ms);
    // The play time of the main clock, 0 without a clock or before it runs.
    virtual int64_t getPlayTimestamp();
    // The loop's step that takes the pending addition in: -1 for none or one
    // that is refused, 0 for an entry added and switched to.
    int processAdditionInfo();

private:
    struct Found {
        AVBuffer* cue = nullptr;
        int64_t pts = 0;
        int64_t length = 0;
    };

    int dataInitialization();
    int parseSubPathInfo();
    int pushBackSubtitleObject(const void* entry); // a Json::Value
    int initSubStream();
    int openSubstream(const SUB_URL_INFO& entry);
    int openSubUrl(const SUB_URL_INFO& entry);
    int reciveSubPackets(const SUB_URL_INFO& entry);
    int checkSubNeedLoad(int i);
    int updateCurrentQueue(int n);
    int rendering(int i);
    int renderSubPacket(int64_t pts, const char* text, int64_t length);
    int renderNullSubPacket();
    void onSwitchCompletedCallBack(int code, int subId);
    void onLoadingCompletedCallBack(int code);
    void handleCtl(AVBuffer* buffer);
    void closeSubStreamContext();

    bool started() const { return getState() == utils::AVState::kStarted; }
    bool entryAt(int i, SUB_URL_INFO& out) const;
    void setEntryLoaded(int i);
    CueQueue* queueAt(int i) const;
    size_t queueCount() const;
    std::vector<CueQueue*> queues() const;
    void lockStream();
    void unlockStream();
    SubInfoInterface* host() const;
    int configInt(int key, int defaultValue) const;

    std::atomic<bool> mSeekFlag{false};
    mutable std::mutex mEntriesMutex;
    std::vector<SUB_URL_INFO> mEntries;
    std::atomic<int> mCurrentSubIdx{0};
    std::atomic<int> mRenderIndex{0};
    std::atomic<int> mRequestedSubId{-1};
    mutable std::mutex mFormatMutex;
    Strong<RefStr> mFormat;
    std::atomic<int> mEnable{0};
    int64_t mLastCueLength = 0;
    std::atomic<int> mPaused{0};
    std::atomic<int> mRadioMode{0};
    std::atomic<float> mSpeed{1.0f};
    std::atomic<int64_t> mLoadFinishedTime{0};
    std::atomic<bool> mRenderedSinceEnable{false};
    IoOpaque mLogContext{nullptr, nullptr};
    int mSearchSwitch = 0;
    CueQueue::Node* mCachedSearch = nullptr;
    bool mEmptyCueShown = false;
    std::atomic<int> mMediaDuration{0};
    mutable std::mutex mQueuesMutex;
    std::vector<std::unique_ptr<CueQueue>> mQueues;
    std::vector<CueQueue*> mLockedQueues; // stage thread only
    bool mFastClose = false;
    mutable std::mutex mCurrentQueueMutex;
    CueQueue* mCurrentQueue = nullptr;
    std::atomic<int64_t> mLoadedBytes{0};
    std::mutex mAdditionMutex;
    Strong<RefStr> mPendingAddition;
    int mLazyLoading = 0;
    yqbkit::RefPtr<const AVConfig> mConfig;
    yqbkit::RefPtr<AVMetrics> mMetrics;
    int mEnableCpuProtection = 0;
    int mCpuProtectionTime = 100;
    int mTryOptLogic = 0;

    std::string mListText; // value key 830; empty: none
    Light<SubStream> mSubStream; // written on the stage thread, read by stop()
    std::mutex mSubStreamMutex;
    Light<Thread2> mThread;
    yqbkit::RefPtr<AVClock> mClock;
    std::mutex mClockMutex;
    yqbkit::RefPtr<AVStreamPad> mInputPad;
    utils::AVSleep mSleep;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
