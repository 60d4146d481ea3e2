#pragma once

#include <cstdint>

// Interfaces between a player and an optional outside module that the host may
// attach. The outside module drives the player through IPlayer, receives the
// player's events through IPlayerEvent, reads the process-wide player settings
// through IPlayerGlobalContext and registers one process-wide context object
// (ISCContext) that the player's demuxers and the loader bridge query.

namespace ondrix {
namespace zvplayer {

// Value keys of the outside module (translated into player keys by the holder).
using PlayerValueKey = int32_t;
// Event numbers that the pipeline reports to the outside module.
using PlayerEventType = int32_t;
// Playback state as the holder records it from the pipeline's events.
using PlayerPlaybackState = int32_t;
// Keys of the context queries the player asks of the outside module.
using ContextInfoKey = int32_t;

class IPlayer;

// The outside module's listener; called on the thread that sends the event.
class IPlayerEvent {
public:
    virtual ~IPlayerEvent() = default;

    virtual void onPlayerEvent(IPlayer* player, PlayerEventType type, int64_t a, int64_t b, void* p,
                               const char* text) = 0;
};

// The process-wide context object of the outside module. It is registered at
// most once per process and never released by the player.
class ISCContext {
public:
    virtual ~ISCContext() = default;

    // Value query by file key (the loader bridge asks key 4001 for the cache
    // end offset of a file at the given offset).
    virtual int64_t queryValue(const char* fileKey, int key, int64_t value) = 0;
    // Context query of a player; the answer is pointer-sized, its meaning set
    // by the key (for 8001 a new Json::Value the caller frees, or null).
    virtual void* queryContext(IPlayer* player, ContextInfoKey key, void* p) = 0;
};

// The player as the outside module sees it.
class IPlayer {
public:
    virtual ~IPlayer() = default;

    virtual int getIntValue(PlayerValueKey key, int defaultValue) = 0;
    virtual float getFloatValue(PlayerValueKey key, float defaultValue) = 0;
    virtual int64_t getInt64Value(PlayerValueKey key, int64_t defaultValue) = 0;
    // The key's text or null; `buffer` and `size` are not used. The texts of
    // keys 3001 (container format) and 3002 (media id) stay the player's: do
    // not free them; they stay readable as long as the player. Any other text
    // is a new character array that the caller frees with delete[].
    virtual char* getCStringValue(PlayerValueKey key, char* buffer, int size) = 0;
    virtual int getValue(PlayerValueKey key, void* out, unsigned long size) = 0;
    virtual int setValue(PlayerValueKey key, void* data, unsigned long size) = 0;
    virtual void* getPtrValue(PlayerValueKey key) = 0;
    virtual int setIntValue(PlayerValueKey key, int value) = 0;
    virtual int setInt64Value(PlayerValueKey key, int64_t value) = 0;
    // Not owned. An event already on its way may still reach a listener
    // after it has been replaced, so a listener stays alive as long as the
    // player.
    virtual void setPlayerEventListener(IPlayerEvent* listener) = 0;
};

// The process-wide player settings as the outside module sees them.
class IPlayerGlobalContext {
public:
    virtual ~IPlayerGlobalContext() = default;

    virtual int getConfigIntValue(int key, int defaultValue) = 0;
    virtual bool setConfigIntValue(int key, int value) = 0;
    virtual int64_t getConfigInt64Value(int key, int64_t defaultValue) = 0;
    virtual bool setConfigInt64Value(int key, int64_t value) = 0;
    virtual float getConfigFloatValue(int key, float defaultValue) = 0;
    virtual bool setConfigFloatValue(int key, float value) = 0;
    virtual void* getConfigPtrValue(int key) = 0;
    virtual bool setConfigPtrValue(int key, void* value) = 0;
};

} // namespace zvplayer
} // namespace ondrix
