#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/utils/AVQueue.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVStreamResponder.h"
#include "player/AVInteractionPanel.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The base player as the player wrapper sees it: module 700 (features 4),
// the centre of one playback pipeline. The base player code implements the
// operations.
class AVPlayer : public AVSource, public AVStreamResponder {
public:
    // Bit of a value key for which the option store has been asked already.
    static constexpr int kStoreAsked = 0x1000000;

    AVPlayer(int ownerId, AVSource* parent);
    ~AVPlayer() override;

    // ---- values (AVPlayer.cpp) ----
    // Setters and getters: with mSubmoduleInterctOptimization a key without
    // kStoreAsked goes to the option store first (a setter's result other
    // than -1, a getter's hit, is the answer). The key then carries
    // kStoreAsked and goes through the relay pad with the relay switch, else
    // up the parent chain. A getter hit: an int or int64 other than the
    // caller's default, a result other than -1, a non-null pointer.
    int setValue(int key, const void* data, unsigned long size) override;
    int setIntValue(int key, int value) override;
    int setInt64Value(int key, unsigned long long value) override;
    int setPtrValue(int key, long value) override;
    int setStrong(int key, const Strong<BaseRef>& object) override;
    int setRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) override;
    int getValue(int key, void* out, unsigned long size) const override;
    // 1182: the relay switch.
    int getIntValue(int key, int defaultValue) const override;
    // 848-857 and 892: 0.
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    // 828: the player's sort queue; 865, 867, 868, 869: null.
    long getPtrValue(int key) const override;
    int getStrong(int key, Strong<BaseRef>& out) const override;
    int getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const override;
    // The relay pad or the parent chain; never the option store.
    yqbkit::String getString(int key) const override;
    virtual long getRtcPtrValue(int key);
    // An option: from the option store with mEnableOptimizeInteraction,
    // else through the interaction pad.
    int sourceGetIntValueOptimized(int key, int defaultValue) const;

    // Values arriving on the player's pads go to the setters, queries to the
    // getters; int query 1180 answers the module state.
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

    // The position reported by the main clock, in ms.
    virtual int getCurrentPosition() = 0;
    virtual bool isPause() = 0;
    // Whether the pipeline was assembled ahead of the prepare.
    virtual bool isPreloaded() { return false; }
    // Starts playback of an assembled pipeline (autoPause: start paused).
    // -1 here: a base player without a play loop cannot play.
    virtual int play(bool autoPause) {
        (void)autoPause;
        return -1;
    }
    // Stops playback; fast skips the waits of an orderly stop. Here: the
    // module stop.
    virtual int fastStop(bool fast) {
        (void)fast;
        stop();
        return 0;
    }
    // The first module of the pipeline with these features and media type;
    // null here (a base player without a module list).
    virtual AVSource* findSource(int features, AVSourceType type) {
        (void)features;
        (void)type;
        return nullptr;
    }
    // Whether the stream (0 video, 1 audio) has a decoder / is played; false here.
    virtual bool hasCodec(int stream) {
        (void)stream;
        return false;
    }
    virtual bool isEnable(int stream) {
        (void)stream;
        return false;
    }
    using AVSource::isEnable;

    // Assembly stage counter: 0 after open, 1 once the decoders started,
    // 2 while the first of two decoders has reported, 3 when the pipeline is
    // fully assembled. Written by the base player's looper-side stages, read
    // from any thread.
    std::atomic<int32_t> mSetted{0};

protected:
    enum ValuePad { kRelayValuePad, kInteractionValuePad };
    // The pads the value routing uses; the player that owns pads supplies
    // them (empty here).
    virtual yqbkit::RefPtr<AVStreamPad> valuePad(ValuePad which) const;

    // Handed out for pointer key 828; buffers left in it are given back.
    std::unique_ptr<utils::AVSortQueue> mSortQueue;
    // The player's configuration and option store (set by the derived
    // player's constructor, kept for its life).
    yqbkit::RefPtr<const AVConfig> mConfig;
    yqbkit::RefPtr<AVInteractionPanel> mPanel;
    // Keys not answered locally travel through the relay pad.
    bool mRelay = false;
    // Options are read from the option store instead of through the
    // interaction pad.
    bool mEnableOptimizeInteraction = false;
    // Every value accessor tries the option store first.
    bool mSubmoduleInterctOptimization = false;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
