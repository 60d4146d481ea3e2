#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "core/yqbkit/RefPtr.h"
#include "player/IPlayer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

class AVClock;
class AVPlayerOperations;

// The player key for an outside value key, or -1 for a key with no player key.
int ToInnerKey(int key);

// The registered context of the outside module, or null until one registers.
ondrix::zvplayer::ISCContext* getSCContext();

// The player's face towards the outside module: answers IPlayer by translating
// the module's keys into player keys, keeps a record of playback facts that
// the pipeline reports, and forwards the pipeline's events to the module's
// listener. One per player, owned by the option store (pointer key 909); the
// player passed in is not owned and must outlive the holder.
//
// Threads: the media id, listener, main clock and format are guarded by
// mMutex; the numeric facts are single relaxed atomic words written by the
// pipeline threads and read by the outside module's threads. Stream indexes
// outside 0..2 are ignored.
class AVPlayerHolder : public ondrix::zvplayer::IPlayer {
public:
    using PlayerValueKey = ondrix::zvplayer::PlayerValueKey;
    using PlayerEventType = ondrix::zvplayer::PlayerEventType;
    using PlayerPlaybackState = ondrix::zvplayer::PlayerPlaybackState;
    using ContextInfoKey = ondrix::zvplayer::ContextInfoKey;

    static constexpr int kStreamCount = 3;
    static constexpr int kFormatSize = 16;

    explicit AVPlayerHolder(AVPlayerOperations* player);
    ~AVPlayerHolder() override;
    AVPlayerHolder(const AVPlayerHolder&) = delete;
    AVPlayerHolder& operator=(const AVPlayerHolder&) = delete;

    // IPlayer
    int getIntValue(PlayerValueKey key, int defaultValue) override;
    float getFloatValue(PlayerValueKey key, float defaultValue) override;
    int64_t getInt64Value(PlayerValueKey key, int64_t defaultValue) override;
    // The format (3001) and the media id (3002) are texts inside the holder:
    // the caller does not free them, and each stays readable until the holder
    // is destroyed, even after the value changes. Every other non-null answer
    // is a new array the caller frees with delete[].
    char* getCStringValue(PlayerValueKey key, char* buffer, int size) override;
    int getValue(PlayerValueKey key, void* out, unsigned long size) override;
    // 4002 registers the outside module's context (an ISCContext*) once per
    // process: 0 when taken, -1 for null or when one is registered already.
    int setValue(PlayerValueKey key, void* data, unsigned long size) override;
    void* getPtrValue(PlayerValueKey key) override;
    int setIntValue(PlayerValueKey key, int value) override;
    int setInt64Value(PlayerValueKey key, int64_t value) override;
    void setPlayerEventListener(ondrix::zvplayer::IPlayerEvent* listener) override;

    // Reports of the pipeline.
    void setMediaId(std::string id);
    void setMainClock(yqbkit::RefPtr<AVClock> clock);
    // The second argument is not kept.
    void setCurCache(int stream, int64_t unused, int64_t a, int64_t b);
    void setMaxCacheDurationSecs(int stream, int64_t secs);
    void setVideoFrameRate(float frameRate);
    void setBitrate(int stream, int bitrate);
    void setSpeed(float speed);
    void setFormat(const char* name);
    void updatePlaybackState(PlayerPlaybackState state);
    void setProtocolType(int type);
    // Calls the listener without holding mMutex, on the calling thread.
    void sendEvent(PlayerEventType type, int64_t a, int64_t b, void* p, const char* text);
    // The registered context's answer for this holder, or null without one.
    void* getContextValue(ContextInfoKey key, void* p);

private:
    // Called with mMutex held.
    void resetRecord_l();
    // A text inside the holder equal to `current`, kept until destruction.
    // Called with mMutex held.
    const char* handOut_l(std::list<std::string>& texts, const char* current);

    std::string mMediaId;
    std::atomic<ondrix::zvplayer::IPlayerEvent*> mListener{nullptr};
    yqbkit::RefPtr<AVClock> mMainClock;
    AVPlayerOperations* const mPlayer;
    pthread_mutex_t mMutex;
    char mFormat[kFormatSize];
    std::atomic<int32_t> mMaxCacheSecs[kStreamCount];
    std::atomic<int64_t> mCacheFigure1[kStreamCount];
    std::atomic<int64_t> mCacheFigure2[kStreamCount];
    std::atomic<int32_t> mBitrate[kStreamCount];
    std::atomic<float> mSpeed{1.0f};
    std::atomic<float> mFrameRate{0.0f};
    std::atomic<PlayerPlaybackState> mPlaybackState{0};
    std::atomic<int32_t> mProtocolType{0};
    // Texts handed out by getCStringValue (nodes never move).
    std::list<std::string> mFormatTexts;
    std::list<std::string> mMediaIdTexts;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
