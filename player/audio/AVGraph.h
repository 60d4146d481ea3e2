#pragma once

#include <atomic>
#include <cstdint>

#include "core/utils/AVQueue.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVFilter.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVOptionStore.h"
#include "core/zvm/AVProcessor.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVStreamResponder.h"
#include "core/zvm/Light.h"
#include "core/zvm/Strong.h"
#include "core/zvm/Thread2.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The base of a filter-graph module: it stands between a decoder and an
// outlet, pulls decoded buffers through its input pad, runs them through
// its filters (the concrete graph's process()) and keeps the results in an
// output queue that the downstream module reads.
//
// What the base does: lifecycle and the graph thread ("AGrap2", or "VGrap2"
// for a video graph); the output queue and its rules for serials and the end
// of the stream (checkBuffer); the player's in-band controls (write: thread
// priority 53, signal 33, serial 1); option reads through the option store or
// up the pads (values relayed towards the player); the error message.
//
// Keys answered: 128 (-1 while fewer than 3 buffers are queued), 129 (-1
// while any is queued), objects 179 and 180; pads also ask 1180 (state) and
// 1181 (source id). With submodule interaction optimisation (AVConfig 49060
// == 2) the option store is asked first (the key then carries 0x1000000).
// Setters answer -1.
//
// Threads: the player's looper calls open/start/stop/close and write; the
// graph thread produces into the output queue, the downstream module reads
// it (the queue has its own lock). stop() and a signal leave state 3 and
// close the output queue, so a reader waiting on it returns at once; stop()
// then joins the thread (unless told not to).
//
// Ownership: counted by the media core (count 0 at construction). The thread
// holds the graph while it runs; linked pads hold it until they are
// unlinked (the concrete graph's close()).
class AVGraph : public AVSource,
                private AVBaseProcessor,
                public AVStreamProcessor,
                public AVStreamResponder {
public:
    // Marks a key the option store has already been asked for.
    static constexpr int kKeyAskedStore = 0x1000000;

    AVGraph(int id, int features, int third, AVSource* parent, const yqbkit::RefPtr<AVOptionStore>& panel);
    ~AVGraph() override;

    AVGraph(const AVGraph&) = delete;
    AVGraph& operator=(const AVGraph&) = delete;

    // ---- values ----
    int setValue(int key, const void* data, unsigned long size) override;
    int setIntValue(int key, int value) override;
    int setInt64Value(int key, unsigned long long value) override;
    int setPtrValue(int key, long value) override;
    int setStrong(int key, const Strong<BaseRef>& object) override;
    int setRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) override;
    int getValue(int key, void* out, unsigned long size) const override;
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    long getPtrValue(int key) const override;
    int getStrong(int key, Strong<BaseRef>& out) const override;
    int getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const override;
    yqbkit::String getString(int key) const override;

    // ---- lifecycle ----
    int open() override;
    // Deletes what is queued, then closes and releases the main filter.
    void close() override;
    int start() override;
    // Gives back what is queued once the thread is joined.
    void stop() override;
    // In-band control from the player; the caller keeps the buffer. 0.
    int write(AVBuffer* buffer) override;

    // Builds or rebuilds the filter chain.
    virtual int settingFilters() = 0;
    // A non-media buffer pulled from upstream (the graph owns it): 0 handled,
    // -1 the final end of the stream (state 7).
    virtual int checkBuffer(AVBuffer* buffer);

    // ---- pads ----
    int receiveValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, const void* data, unsigned long size) override;
    int receiveIntValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, int value) override;
    int receiveInt64Value(yqbkit::RefPtr<AVStreamPad>& pad, int key, unsigned long long value) override;
    int receivePtrValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, long value) override;
    int receiveStrong(yqbkit::RefPtr<AVStreamPad>& pad, int key, const Strong<BaseRef>& object) override;
    int receiveRefDyn(yqbkit::RefPtr<AVStreamPad>& pad, int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) override;
    int queryValueReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, void* out,
                           unsigned long size) const override;
    int queryIntReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, int defaultValue) const override;
    unsigned long long queryInt64Received(const yqbkit::RefPtr<AVStreamPad>& pad, int key,
                                          unsigned long long defaultValue) const override;
    long queryPtrReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key) const override;
    int queryStrongReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, Strong<BaseRef>& out) const override;
    int queryRefDynReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key,
                            yqbkit::RefDyn<yqbkit::BaseRef>& out) const override;
    yqbkit::String queryStringReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key) const override;

    // ---- player options ----
    // Straight from the option store with interaction optimisation (AVConfig
    // 49059 == 2), else asked up the input pad.
    int sourceGetValueOptimized(int key, void* out, unsigned long size) const;
    int sourceGetIntValueOptimized(int key, int defaultValue) const;
    int sourceGetStrongOptimized(int key, Strong<BaseRef>& out) const;
    int sourceSetValueOptimized(int key, const void* data, unsigned long size);

    // Posts the failure message (what, code, parameter 6) to all listeners.
    void notifyOutFail(int what, int code, int isAudio);

    // ---- state for the player and tests ----
    int lifeId() const { return mLifeId.load(std::memory_order_relaxed); }
    int serial() const { return mSerial.load(std::memory_order_relaxed); }
    bool fastSignal() const { return mFast.load(std::memory_order_relaxed); }
    int queuedCount() const { return mOutputQueue.count(); }
    const yqbkit::RefPtr<AVOptionStore>& panel() const { return mPanel; }
    // A counted copy of the main filter (empty when none).
    Strong<AVFilter> mainFilter() const;

protected:
    // The module thread's body.
    int process() override = 0;

    // Signal control: fast flag from key 410, state 5, output queue closed.
    virtual void handleSignalCtl(AVBuffer* buffer);
    // The input pad (empty when none): reads and pulls go up through it.
    yqbkit::RefPtr<AVStreamPad> inputPad() const { return mUpstreamRelayPad; }
    // The configuration value, or the default without one.
    int configInt(int key, int defaultValue) const;
    // Replaces the main filter; the old one is returned for the caller to
    // close outside the lock.
    Strong<AVFilter> swapMainFilter(const Strong<AVFilter>& filter);
    // Deletes a buffer the graph owns (a counted one that a holder took is
    // left to its count).
    static void deleteBuffer(AVBuffer* buffer);
    Light<AVBaseProcessor> processorPart() { return Light<AVBaseProcessor>(static_cast<AVBaseProcessor*>(this)); }

    std::atomic<int32_t> mLifeId{-1};
    std::atomic<int32_t> mSerial{-1};
    bool mFastStop = false;
    int32_t mThread2NoJoin = 0;
    std::atomic<bool> mFast{false};
    // Guards the main filter slot; the audio graph also builds and starts
    // its filters under it.
    mutable yqbkit::Mutex mFilterLock;
    Strong<AVFilter> mFilter;
    yqbkit::RefPtr<AVConfig> mConfig;
    yqbkit::RefPtr<AVMetrics> mMetrics;
    yqbkit::RefPtr<AVOptionStore> mPanel;
    utils::AVQueue<AVBuffer*> mOutputQueue;
    Light<Thread2> mThread;
    int32_t mEnableThreadOmitting = 0;
    int32_t mEnableOptimizeInteraction = 0;
    int32_t mSubmoduleInterctOptimization = 0;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
